// A hundred jobs interrupted by kill -9 while their commands run: the next start recovers them
// all (copies stopped, outcomes stored) before it listens, and within half a minute.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::store::test {
namespace {

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::containerState;
using skiff::test::jobBody;
using skiff::test::Reply;
using skiff::test::TempDir;

constexpr int jobCount = 100;

class ManyInterrupted : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-many-", "true");
    // Stopped: the hundred copies run side by side instead of taking turns on a frozen source.
    skiff::test::lxc("stop --force " + source_->name());
  }
  TempDir conf_{"skiffd-conf-"}, dest_{"skiffd-dest-"}, state_{"skiffd-state-"};
};

TEST_F(ManyInterrupted, AHundredInterruptedJobsAreRecoveredWithinThirtySeconds) {
  std::vector<std::string> ids;
  {
    BackupService service(conf_, dest_, std::nullopt, {{"STATE_DIRECTORY", state_.path()}});
    for (int i = 0; i < jobCount; ++i) {
      Reply r = service.post(jobBody(source_->name(), "sleep 600", {"default"}, true));
      ASSERT_EQ(r.status, 202) << r.body;
      ids.push_back(r.requestId());
    }
    for (auto& id : ids) ASSERT_TRUE(service.waitForLine(id, "msg=\"exec operation sent\"", 300s)) << id;
    ::kill(service.process().pid(), SIGKILL);
    service.process().waitExit();
  }
  auto began = std::chrono::steady_clock::now();
  BackupService service(conf_, dest_, std::nullopt, {{"STATE_DIRECTORY", state_.path()}});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("recovery_ms", std::to_string(took.count()));
  EXPECT_LT(took, 30s) << service.log();
  EXPECT_NE(service.log().find("interrupted=" + std::to_string(jobCount) + " "), std::string::npos) << service.log();
  int running = 0;
  for (auto& id : ids) {
    running += containerState(copyOf(id)) == "RUNNING";
    EXPECT_EQ(service.status(id).status, 500);
  }
  EXPECT_EQ(running, 0) << "copies still running after the recovery";
}

}  // namespace
}  // namespace skiff::store::test
