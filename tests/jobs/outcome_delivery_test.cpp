// An outcome is told once: a status query whose client has gone before the answer must not
// take it with it, or the caller's next query finds the job unknown and the backup is lost.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/http_client.hpp"
#include "../support/source_suite.hpp"

namespace skiff::jobs::test {
namespace {

using skiff::test::BackupService;
using skiff::test::httpRequest;
using skiff::test::jobBody;
using skiff::test::Reply;

class OutcomeDelivery : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() { setUpSource("skt-told-", "mkdir -p /d && echo one > /d/one"); }
};

// The query waits in the backlog of a stopped skiffd while its client gives up and closes, as
// a client whose wait timed out does; skiffd then goes on and reads it.
TEST_F(OutcomeDelivery, AQueryWhoseClientHasGoneLeavesTheOutcomeForTheNext) {
  BackupService service;
  Reply posted = service.post(jobBody(source_->name(), "echo /d/one"));
  ASSERT_EQ(posted.status, 202) << posted.body;
  const std::string id = posted.requestId();
  ASSERT_TRUE(service.waitForLine(id, "msg=\"lxc stopped\"", std::chrono::seconds(240))) << service.log();
  // The success is offered right after the stop's line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ASSERT_EQ(::kill(service.process().pid(), SIGSTOP), 0);
  {
    skiff::test::HttpConnection gone(service.port());
    gone.send("GET", "/backup", "", {{"Request-Id", id}});
  }
  ASSERT_EQ(::kill(service.process().pid(), SIGCONT), 0);
  ASSERT_TRUE(service.process().waitFor("msg=\"status query left unanswered: its client has gone\""))
      << service.log();

  // The next query gets it (after a moment, should the success not have been offered yet).
  Reply told;
  for (int i = 0; i < 300; ++i) {
    told = httpRequest(service.port(), "GET", "/backup", "", {{"Request-Id", id}});
    if (told.status != 423) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(told.status, 200) << told.body << service.log();
  EXPECT_EQ(httpRequest(service.port(), "GET", "/backup", "", {{"Request-Id", id}}).status, 404) << "told once";
}

}  // namespace
}  // namespace skiff::jobs::test
