// MAX_JOBS bounds the jobs past their 202 and not yet ended: one more is refused before
// anything of it is copied, and a seat freed by a job's end takes the next one.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::jobs {
namespace {

using skiff::test::BackupService;
using skiff::test::containerState;
using skiff::test::jobBody;
using skiff::test::Reply;

class MaxJobs : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-max-", "true");
    skiff::test::lxc("stop --force " + source_->name());
  }
};

TEST_F(MaxJobs, AJobPastTheBoundIsRefusedBeforeItsCopyAndASeatFreedTakesTheNext) {
  BackupService service(std::nullopt, {{"MAX_JOBS", "2"}});
  std::string first = service.post(jobBody(source_->name(), "sleep 600", {"default"}, true)).requestId();
  std::string second = service.post(jobBody(source_->name(), "sleep 600", {"default"}, true)).requestId();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  Reply refused = service.post(jobBody(source_->name(), "true", {"default"}, true));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many jobs in flight: at most 2 are taken at once, try again later\n");
  EXPECT_EQ(containerState(copyOf(refused.requestId())), "") << "no copy of a refused job";
  EXPECT_EQ(service.status(refused.requestId()).status, 404);

  skiff::test::httpRequest(service.port(), "DELETE", "/backup", "", {{"Request-Id", first}});
  EXPECT_EQ(service.waitForOutcome(first).status, 500);
  // The seat is free once the job's copy is ended too, a moment after its outcome.
  Reply next;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    next = service.post(jobBody(source_->name(), "true", {"default"}, true));
  } while (next.status == 503 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
  EXPECT_EQ(next.status, 202) << next.body;
  skiff::test::httpRequest(service.port(), "DELETE", "/backup", "", {{"Request-Id", second}});
  EXPECT_EQ(service.waitForOutcome(second).status, 500);
  if (next.status == 202) service.waitForOutcome(next.requestId());
}

}  // namespace
}  // namespace skiff::jobs
