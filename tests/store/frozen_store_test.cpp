// SIGTERM while the store does not answer: the store's writing thread frozen at its next
// write once the jobs are taken. The process still exits within the shutdown's limit, names
// each job whose outcome it could not store, and leaves no copy behind; the next start ends
// those jobs as interrupted.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
using skiff::test::waitGone;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::TempDir;

constexpr int jobCount = 6;
// The README's promise: the jobs are given 25 s; a little more for the signal's delivery and
// the exit itself on a loaded machine.
constexpr auto exitLimit = 25s + 5s;

class FrozenStore : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-frz-", "echo a > /a");
    // Stopped: its copies run side by side.
    skiff::test::shell("lxc stop --force " + source_->name());
  }
  TempDir conf_{"skiffd-conf-"}, dest_{"skiffd-dest-"}, state_{"skiffd-state-"};
};

TEST_F(FrozenStore, SigtermExitsInTimeLogsEachUnstoredOutcomeAndLeavesNoCopy) {
  std::vector<std::string> ids;
  {
    BackupService service(conf_, dest_, std::nullopt,
                          {{"STATE_DIRECTORY", state_.path()},
                           {"SKIFF_TEST_PAUSE_AT", "store-write"},
                           {"SKIFF_TEST_PAUSE_MS", "600000"}});
    for (int i = 0; i < jobCount; ++i) {
      Reply r = service.post(jobBody(source_->name(), "sleep 600", {"default"}, true));
      ASSERT_EQ(r.status, 202) << r.body;
      ids.push_back(r.requestId());
    }
    // Every job in its command: its copy made and started, nothing of it stored since.
    for (auto& id : ids) ASSERT_TRUE(service.waitForLine(id, "msg=\"exec operation sent\"", 180s)) << service.log();
    ASSERT_EQ(service.log().find("fault point store-write reached"), std::string::npos) << "frozen too early";

    auto signalled = std::chrono::steady_clock::now();
    ::kill(service.process().pid(), SIGTERM);
    std::optional<int> status = service.process().waitExit(exitLimit + 30s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM\n" << service.log();
    EXPECT_EQ(*status, 0);
    RecordProperty("exit_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(took, exitLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(service.log().find("fault point store-write reached"), std::string::npos) << "the store never froze";
    for (auto& id : ids) {
      SCOPED_TRACE(id);
      bool notStored = false, copyLeft = false;
      for (auto& line : service.linesOf(id)) {
        notStored = notStored || line.find("msg=\"outcome not stored before exit\"") != std::string::npos;
        copyLeft = copyLeft || line.find("msg=\"copy not stopped before exit\"") != std::string::npos;
      }
      EXPECT_TRUE(notStored) << service.log();
      EXPECT_FALSE(copyLeft) << "the copy's stop waited on the store";
      EXPECT_EQ(waitGone(copyOf(id), 30s), "") << "an ephemeral copy outlived its job";
    }
  }
  // What the store never took is the next start's to end: each job told once, interrupted.
  BackupService again(conf_, dest_, std::nullopt, {{"STATE_DIRECTORY", state_.path()}});
  for (auto& id : ids) {
    SCOPED_TRACE(id);
    Reply r = again.status(id);
    EXPECT_EQ(r.status, 500) << r.body << again.log();
    EXPECT_EQ(r.body, "interrupted: the service stopped before the job ended\n");
    EXPECT_EQ(again.status(id).status, 404);
  }
  EXPECT_TRUE(listDir(dest_.path()).empty());
}

}  // namespace
}  // namespace skiff::store::test
