// Every job ends, through the real skiffd, the lab's LXD daemon and real signals: its
// deadline, a cancel request, the service's shutdown, and a copy whose start fails.

#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"
#include "../support/container_state.hpp"

namespace skiff::jobs::test {
namespace {

using skiff::test::containerState;

namespace json = boost::json;
using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::HttpConnection;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::shellQuote;


Reply cancel(const BackupService& service, const std::string& id) {
  return skiff::test::httpRequest(service.port(), "DELETE", "/backup", "", {{"Request-Id", id}});
}

class JobEnds : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() { setUpSource("skt-end-", "echo hi > /small"); }

  static std::string submit(const BackupService& service, const std::string& body) {
    Reply r = service.post(body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.requestId();
  }
};

TEST_F(JobEnds, AJobPastItsDeadlineFailsStopsItsCopyAndFreesItsSource) {
  // Long enough for the second, quick job below to finish on a loaded machine (a copy and
  // its start alone have taken three seconds there).
  BackupService service(std::nullopt, {{"JOB_TIMEOUT", "10s"}});
  auto begun = std::chrono::steady_clock::now();
  std::string id = submit(service, jobBody(source_->name(), "sleep 600"));
  Reply r = service.waitForOutcome(id, nullptr, 60s);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "job timed out after 10s\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  ASSERT_TRUE(service.waitForLine(id, "msg=\"lxc stopped\"")) << service.log();
  EXPECT_EQ(containerState(copyOf(id)), "STOPPED");

  std::string next = submit(service, jobBody(source_->name(), "echo /small"));
  Reply done = service.waitForOutcome(next, nullptr, 60s);
  EXPECT_EQ(done.status, 200) << done.body << service.log();
  EXPECT_EQ(listDir(service.destination()), (std::set<std::string>{"small"}));
}

TEST_F(JobEnds, CancelEndsARunningJobAndTellsAnEndedOrUnknownOne) {
  BackupService service;
  struct Case {
    const char* name;
    const char* waitFor;  // a line of the job before the cancel; none: at once
  };
  for (const Case& c : {Case{"running command", "msg=\"exec operation sent\""}, Case{"just accepted", nullptr}}) {
    SCOPED_TRACE(c.name);
    std::string id = submit(service, jobBody(source_->name(), "echo /small; sleep 600"));
    if (c.waitFor) {
      ASSERT_TRUE(service.waitForLine(id, c.waitFor)) << service.log();
    }
    EXPECT_EQ(cancel(service, id).status, 202);
    Reply r = service.waitForOutcome(id, nullptr, 60s);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "job cancelled by request\n");
    EXPECT_EQ(cancel(service, id).status, 404) << "collected: unknown";
    EXPECT_TRUE(service.waitForLine(id, "error=\"job cancelled by request\"")) << service.log();
    // A copy made is stopped; one cancelled before it was made is not there at all.
    std::string state;
    for (int i = 0; i < 100 && (state = containerState(copyOf(id))) == "RUNNING"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(state, "RUNNING");
    EXPECT_TRUE(listDir(service.destination()).empty());
  }

  // Ended, outcome not collected: 409, and the outcome stays collectable once.
  std::string failed = submit(service, jobBody(source_->name(), "true"));
  ASSERT_TRUE(service.waitForLine(failed, "msg=\"lxc stopped\"")) << service.log();
  Reply ended = cancel(service, failed);
  EXPECT_EQ(ended.status, 409);
  EXPECT_EQ(ended.body, "job has already ended\n");
  Reply outcome = service.status(failed);
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "invalid source or target\n");
  EXPECT_EQ(service.status(failed).status, 404);

  EXPECT_EQ(cancel(service, "0123456789abcdef").status, 404);
  EXPECT_EQ(skiff::test::httpRequest(service.port(), "DELETE", "/backup").status, 400);
  EXPECT_NE(service.log().find("msg=\"cancel requested\""), std::string::npos);
}

// After SIGTERM no job is taken on a connection that was already open, and no copy of a
// job accepted before outlives the service, not even one accepted just before the signal.
TEST_F(JobEnds, ShutdownTakesNoJobAndLeavesNoCopyRunning) {
  BackupService service;
  HttpConnection open(service.port());
  open.send("GET", "/backup/list");
  ASSERT_EQ(open.read().status, 200);

  std::string running = submit(service, jobBody(source_->name(), "sleep 600"));
  ASSERT_TRUE(service.waitForLine(running, "msg=\"exec operation sent\"")) << service.log();
  std::string barely = submit(service, jobBody(source_->name(), "sleep 600"));
  ::kill(service.process().pid(), SIGTERM);
  std::this_thread::sleep_for(50ms);

  open.send("POST", "/backup", jobBody(source_->name(), "sleep 600"));
  try {
    Reply late = open.read();
    RecordProperty("lateAnswer", late.status);
    EXPECT_EQ(late.status, 503) << late.body;
    EXPECT_EQ(late.body, "the service is shutting down\n");
    EXPECT_EQ(late.header("Connection"), "close");
    EXPECT_TRUE(open.closedByPeer());
  } catch (const std::exception&) {
    // Closed unanswered: allowed, never a 202.
    RecordProperty("lateAnswer", "closed");
  }

  std::optional<int> status = service.process().waitExit(40s);
  ASSERT_TRUE(status) << "still running 40 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  for (const std::string& id : {running, barely}) EXPECT_NE(containerState(copyOf(id)), "RUNNING") << id;
  EXPECT_EQ(shell("lxc list --format csv -c ns | grep -c " + shellQuote(source_->name() + "-backup-.*,RUNNING") +
                  " || true"),
            "0\n");
}

// A copy whose start fails: an ephemeral one is deleted (the daemon would keep it), a kept
// one stays stopped.
TEST_F(JobEnds, ACopyThatNeverRanIsDeletedWhenEphemeral) {
  const std::string profile = skiff::test::uniqueName("skt-badnic-");
  int status = 0;
  shell("lxc profile create " + profile + " >/dev/null 2>&1 && lxc profile device add " + profile +
            " eth0 nic nictype=bridged parent=" + skiff::test::uniqueName("sktnobr") + " >/dev/null 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  BackupService service;
  for (bool ephemeral : {true, false}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "kept");
    std::string id = submit(service, jobBody(source_->name(), "echo /small", {"default", profile}, ephemeral));
    Reply r = service.waitForOutcome(id, nullptr, 60s);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(service.waitForLine(id, ephemeral ? "msg=\"copy deleted\"" : "msg=\"starting lxc failed\""))
        << service.log();
    EXPECT_EQ(containerState(copyOf(id)), ephemeral ? "" : "STOPPED");
  }
  skiff::test::deleteContainersWithPrefix(source_->name() + "-backup-");
  shell("lxc profile delete " + profile);
}

}  // namespace
}  // namespace skiff::jobs::test
