// The skiff binary's other commands, status, list and cancel, and its usage errors, against
// a real skiffd on the lab's LXD or none at all, judged by exit status, standard output and
// standard error.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/child_process.hpp"
#include "client_fixture.hpp"

namespace skiff::cli::test {
namespace {

namespace json = boost::json;

TEST_F(Client, StatusAndListFollowARunningJob) {
  auto posted = service_->post(skiff::test::jobBody(source_->name(), "sleep 4; echo /d/one"));
  ASSERT_EQ(posted.status, 202) << posted.body;
  std::string id = posted.requestId();

  ClientRun run = runClient({"list", "--json", "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 0) << run.err;
  json::value ids = json::parse(run.out);
  ASSERT_TRUE(ids.is_array()) << run.out;
  EXPECT_NE(std::find(ids.as_array().begin(), ids.as_array().end(), json::value(id)), ids.as_array().end()) << run.out;
  run = runClient({"list", "--url", serviceUrl()});
  EXPECT_NE(run.out.find(id + "\n"), std::string::npos) << run.out;

  run = runClient({"status", id, "--json", "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(field(parseObject(run.out), "status"), "running") << run.out;

  // Polls by hand until the outcome is collected, as a script without `backup` would.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    run = runClient({"status", id, "--url", serviceUrl()});
  } while (run.out == "running\n" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "finished\n");

  run = runClient({"status", id, "--json", "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(field(parseObject(run.out), "status"), "unknown") << run.out;
  EXPECT_EQ(run.err, "Error: job " + id + " is unknown or its outcome was already collected\n");
}

TEST_F(Client, UsageErrorsExitTwoAndPostNothing) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"backup", source_->name()}, {"backup", source_->name(), "--bogus", "--", "true"}, {"launch"}}) {
    args.insert(args.begin(), "--url=" + serviceUrl());
    ClientRun run = runClient(args);
    EXPECT_EQ(run.exit, 2) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
  }
  EXPECT_TRUE(service_->list().empty());

  ClientRun help = runClient({"backup", "--help"});
  EXPECT_EQ(help.exit, 0);
  for (auto section : {"Description:\n", "Usage:\n  skiff backup NAME", "Flags:\n", "Global Flags:\n", "Exit status:\n"})
    EXPECT_NE(help.out.find(section), std::string::npos) << section;
  ClientRun version = runClient({"--version"});
  EXPECT_EQ(version.out, "skiff " SKIFF_VERSION "\n");
}

TEST_F(Client, NoServiceOrAStuckOneExitsTwoWithoutHanging) {
  std::string nobody = url(skiff::test::freePort());
  for (auto args : std::vector<std::vector<std::string>>{
           {"backup", source_->name(), "--", "true"}, {"status", "0123456789abcdef"}, {"list", "--json"},
           {"cancel", "0123456789abcdef"}}) {
    args.insert(args.begin(), "--url=" + nobody);
    ClientRun run = runClient(args, {}, std::chrono::seconds(30));
    EXPECT_EQ(run.exit, 2) << args[0];
    EXPECT_EQ(run.out, "") << "no machine output without an answer";
    EXPECT_EQ(run.err, "Error: cannot reach " + nobody + ": Connection refused\n");
  }

  // A stopped skiffd still completes connections (the kernel's backlog) but never answers.
  ASSERT_EQ(::kill(service_->process().pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  ClientRun run = runClient({"list", "--timeout", "1", "--url", serviceUrl()}, {}, std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(service_->process().pid(), SIGCONT);
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.err, "Error: cannot reach " + serviceUrl() + ": no answer in time\n");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Client, CancelSaysWhatTheServiceDid) {
  // A running job: the cancel is accepted, and the job's outcome says why it failed.
  // Ephemeral copies throughout: a stopped copy is then one that is gone.
  auto posted = service_->post(skiff::test::jobBody(source_->name(), "sleep 600", {"default"}, true));
  ASSERT_EQ(posted.status, 202) << posted.body;
  std::string running = posted.requestId();
  ASSERT_TRUE(waitUntil([&] { return containerState(copyOf(running)) == "RUNNING"; })) << service_->log();
  ClientRun run = runClient({"cancel", running, "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  auto outcome = service_->waitForOutcome(running);
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "job cancelled by request\n");

  // A job that has already ended: not cancelled, its outcome still there to collect.
  posted = service_->post(skiff::test::jobBody(source_->name(), "echo /d/missing", {"default"}, true));
  ASSERT_EQ(posted.status, 202) << posted.body;
  std::string ended = posted.requestId();
  // The failure is logged as it is reported.
  ASSERT_TRUE(service_->waitForLine(ended, "could not open file in src container")) << service_->log();
  run = runClient({"cancel", ended, "--json", "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 1);
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "ended") << run.out;
  EXPECT_EQ(field(out, "error"), "job has already ended") << run.out;
  EXPECT_EQ(run.err, "Error: job has already ended\n");
  outcome = service_->status(ended);
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "could not open file in src container: Not Found\n");

  // Collected, so unknown from now on.
  run = runClient({"cancel", ended, "--url", serviceUrl()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: job " + ended + " is unknown or its outcome was already collected\n");
  for (auto& id : {running, ended})
    EXPECT_TRUE(waitUntil([&] { return containerState(copyOf(id)).empty(); })) << id << containerState(copyOf(id));
}

}  // namespace
}  // namespace skiff::cli::test
