// The skiff binary as a cron job runs it: against a real skiffd on the lab's LXD, judged by
// its exit status, standard output and standard error.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/child_process.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/skiffd.hpp"
#include "../support/source_suite.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::cli::test {
namespace {

namespace json = boost::json;
using skiff::test::BackupService;
using skiff::test::readFile;
using skiff::test::TempDir;

struct ClientRun {
  int exit = -2;
  std::string out, err;
};

// Runs the client with exactly `env` as its environment; its standard streams go to files,
// so neither is a terminal.
ClientRun runClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              std::chrono::seconds limit = std::chrono::seconds(240)) {
  TempDir streams("skiff-cli-");
  int out = ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ClientRun run;
  {
    skiff::test::ChildProcess::Options options;
    options.env = env;
    options.stdoutFd = out;
    options.stderrFd = err;
    options.args = args;
    skiff::test::ChildProcess client(SKIFF_CLIENT, options);
    run.exit = client.waitExit(limit).value_or(-3);
  }
  ::close(out);
  ::close(err);
  run.out = readFile(streams / "out");
  run.err = readFile(streams / "err");
  return run;
}

json::object parseObject(const std::string& text) {
  json::value v = json::parse(text);
  return v.is_object() ? v.as_object() : json::object{};
}

// A string field of the client's JSON; "<none>" when absent or not a string.
std::string field(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "<none>";
}

std::string url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

// The copy's state as `lxc list` shows it; empty when there is no such container.
std::string containerState(const std::string& name) {
  std::istringstream rows(skiff::test::shell("lxc list --format csv -c ns"));
  for (std::string row; std::getline(rows, row);)
    if (row.rfind(name + ",", 0) == 0) return row.substr(name.size() + 1);
  return "";
}

// Waits (generously) until `done` holds; whether it did.
template <class Condition>
bool waitUntil(Condition done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// A client started in the background with its standard error kept, for sending it signals.
struct BackgroundClient {
  TempDir streams{"skiff-cli-"};
  std::unique_ptr<skiff::test::ChildProcess> process;

  explicit BackgroundClient(const std::vector<std::string>& args) {
    int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    skiff::test::ChildProcess::Options options;
    options.stderrFd = err;
    options.args = args;
    process = std::make_unique<skiff::test::ChildProcess>(SKIFF_CLIENT, options);
    ::close(err);
  }
  std::string err() const { return readFile(streams / "err"); }
};

// The one job id a service holds, once it holds one.
std::string onlyJob(const BackupService& service) {
  std::vector<std::string> ids;
  waitUntil([&] { return (ids = service.list()).size() == 1; }, std::chrono::seconds(60));
  return ids.size() == 1 ? ids.front() : "";
}

// One skiffd and one source container holding one file, for all the cases of this file.
class Client : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() { setUpSource("skt-cli-", "mkdir -p /d && printf 'one\\n' > /d/one", With::sharedService); }

  static std::string serviceUrl() { return url(service_->port()); }
};

TEST_F(Client, ABackupThatFinishesExitsZeroQuietlyWithTheFileLanded) {
  ClientRun run = runClient({"backup", source_->name(), "--ephemeral", "--url", serviceUrl(), "--", "sh", "-c",
                       "sleep 1; echo /d/one"});
  EXPECT_EQ(run.exit, 0) << run.err << service_->log();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "") << "no progress line when standard error is no terminal";
  EXPECT_EQ(readFile(service_->destination() + "/one"), "one\n");

  // The same through SKIFF_URL, with machine output.
  service_->clearDestination();
  run = runClient({"backup", source_->name(), "--json", "--", "echo", "/d/one"}, {{"SKIFF_URL", serviceUrl()}});
  EXPECT_EQ(run.exit, 0) << run.err;
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "finished") << run.out;
  EXPECT_EQ(field(out, "id").size(), 16u) << run.out;
  EXPECT_FALSE(out.contains("error")) << run.out;
  EXPECT_EQ(readFile(service_->destination() + "/one"), "one\n");
  EXPECT_EQ(service_->status(field(out, "id")).status, 404) << "the client collected the outcome";
}

TEST_F(Client, AJobThatFailsExitsOneWithItsTextOnStandardError) {
  ClientRun run = runClient({"backup", source_->name(), "--ephemeral", "--json", "--url", serviceUrl(), "--", "echo",
                       "/d/missing"});
  EXPECT_EQ(run.exit, 1) << run.err;
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "failed") << run.out;
  EXPECT_EQ(field(out, "error"), "could not open file in src container: Not Found") << run.out;
  std::string id = field(out, "id");
  EXPECT_EQ(run.err, "Error: job " + id + " failed: could not open file in src container: Not Found\n");
}

TEST_F(Client, AnUnknownContainerIsAFailedJobWithTheServicesRequestId) {
  std::string missing = skiff::test::uniqueName("skt-cli-none-");
  ClientRun run = runClient({"backup", missing, "--url", serviceUrl(), "--", "true"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: no such container: " + missing + "\n");

  run = runClient({"--json", "backup", missing, "--url", serviceUrl(), "--", "true"});
  EXPECT_EQ(run.exit, 1);
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "failed") << run.out;
  EXPECT_EQ(field(out, "error"), "no such container: " + missing) << run.out;
  EXPECT_FALSE(service_->linesOf(field(out, "id")).empty()) << "the id finds the service's log lines";
}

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

TEST_F(Client, ASignalCancelsTheJobTheBackupStarted) {
  const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (auto [signal, status] : cases) {
    SCOPED_TRACE(status);
    BackgroundClient client({"backup", source_->name(), "--ephemeral", "--url", serviceUrl(), "--", "sh", "-c", "sleep 600"});
    std::string id = onlyJob(*service_);
    ASSERT_FALSE(id.empty()) << service_->log();
    // Once the copy runs the client has long had the job's id.
    ASSERT_TRUE(waitUntil([&] { return containerState(copyOf(id)) == "RUNNING"; })) << service_->log();

    ASSERT_EQ(::kill(client.process->pid(), signal), 0);
    EXPECT_EQ(client.process->waitExit(std::chrono::seconds(30)), status);
    EXPECT_EQ(client.err(), "Error: interrupted: job " + id + " cancelled\n");
    auto outcome = service_->waitForOutcome(id);
    EXPECT_EQ(outcome.status, 500);
    EXPECT_EQ(outcome.body, "job cancelled by request\n");
    // Ephemeral: stopped, it is gone.
    EXPECT_TRUE(waitUntil([&] { return containerState(copyOf(id)).empty(); })) << containerState(copyOf(id));
  }
}

TEST_F(Client, ASignalBeforeTheJobWasAcceptedJustExits) {
  // A service that takes connections into its backlog and never answers: the POST waits.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  BackgroundClient client({"backup", source_->name(), "--url", url(ntohs(address.sin_port)), "--", "true"});
  pollfd connected{listener, POLLIN, 0};  // readable once the client's connection is queued
  ASSERT_EQ(::poll(&connected, 1, 30000), 1);
  ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
  EXPECT_EQ(client.process->waitExit(std::chrono::seconds(30)), 143);
  EXPECT_EQ(client.err(), "Error: interrupted before the job was accepted\n");
  ::close(listener);
}

TEST_F(Client, ASecondSignalEndsTheWaitForTheCancel) {
  // A service of this test's own, stopped so that the cancel gets no answer.
  BackupService service;
  BackgroundClient client({"backup", source_->name(), "--ephemeral", "--url", url(service.port()), "--", "sh", "-c", "sleep 600"});
  std::string id = onlyJob(service);
  ASSERT_FALSE(id.empty()) << service.log();
  ASSERT_TRUE(waitUntil([&] { return containerState(copyOf(id)) == "RUNNING"; })) << service.log();

  ASSERT_EQ(::kill(service.process().pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(client.process->pid(), SIGINT), 0);
  // Well inside the cancel's grace: the exit status tells which signal ended the client.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
  auto exit = client.process->waitExit(std::chrono::seconds(30));
  ::kill(service.process().pid(), SIGCONT);
  EXPECT_EQ(exit, 143);
  EXPECT_EQ(client.err(), "Error: interrupted: job " + id + " not cancelled: no answer in time\n");
  // The service's own shutdown cancels the job and stops its copy, which then goes.
  ::kill(service.process().pid(), SIGTERM);
  service.process().waitExit();
  EXPECT_TRUE(waitUntil([&] { return containerState(copyOf(id)).empty(); })) << containerState(copyOf(id));
}

TEST_F(Client, AJobTheServiceForgotAcrossARestartIsLost) {
  // A service of this test's own on a port it keeps: killed mid-job and started again there.
  TempDir conf("skiffd-conf-"), dest("skiffd-dest-"), streams("skiff-cli-");
  unsigned short port = skiff::test::freePort();
  auto env = skiff::test::skiffdEnv(conf, dest, port);
  auto service = std::make_unique<skiff::test::Skiffd>(env, true);
  ASSERT_TRUE(service->waitListening(port)) << service->log();

  int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  skiff::test::ChildProcess::Options options;
  options.stderrFd = err;
  options.args = {"backup", source_->name(), "--ephemeral", "--url", url(port), "--", "sh", "-c", "sleep 20"};
  skiff::test::ChildProcess client(SKIFF_CLIENT, options);
  ::close(err);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (skiff::test::httpRequest(port, "GET", "/backup/list").body == "[]" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The job is listed before its 202 is written: killed in between, the client would never
  // learn the id. Its first poll shows that it has.
  ASSERT_TRUE(service->waitFor(" url=/backup\n")) << service->log();

  ::kill(service->pid(), SIGKILL);
  service->waitExit();
  service = std::make_unique<skiff::test::Skiffd>(env, true);
  ASSERT_TRUE(service->waitListening(port)) << service->log();

  EXPECT_EQ(client.waitExit(std::chrono::seconds(60)), 1);
  std::string text = readFile(streams / "err");
  EXPECT_NE(text.find(" was lost: the service no longer knows it\n"), std::string::npos) << text;
  service.reset();
  skiff::test::deleteContainersWithPrefix(source_->name() + "-backup-");
}

}  // namespace
}  // namespace skiff::cli::test
