// The skiff binary as a cron job runs it: against a real skiffd on the lab's LXD, judged by
// its exit status, standard output and standard error.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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

// A client started in the background with its standard streams kept, for sending it signals.
struct BackgroundClient {
  TempDir streams{"skiff-cli-"};
  std::unique_ptr<skiff::test::ChildProcess> process;

  explicit BackgroundClient(const std::vector<std::string>& args) {
    int out = ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    skiff::test::ChildProcess::Options options;
    options.stdoutFd = out;
    options.stderrFd = err;
    options.args = args;
    process = std::make_unique<skiff::test::ChildProcess>(SKIFF_CLIENT, options);
    ::close(out);
    ::close(err);
  }
  std::string out() const { return readFile(streams / "out"); }
  std::string err() const { return readFile(streams / "err"); }
};

// The status queries a service has logged so far.
std::size_t pollsIn(const std::string& log) {
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" method=GET ") != std::string::npos && line.ends_with(" url=/backup")) ++count;
  return count;
}

// The one job id a service holds, once it holds one.
std::string onlyJob(const BackupService& service) {
  std::vector<std::string> ids;
  waitUntil([&] { return (ids = service.list()).size() == 1; }, std::chrono::seconds(60));
  return ids.size() == 1 ? ids.front() : "";
}

// One skiffd and one source container holding one file, for all the cases of this file.
class Client : public skiff::test::SourceSuite {
 protected:
  // Beside the plain file, names a script would trip on: a leading dash, a blank.
  static void SetUpTestSuite() {
    setUpSource("skt-cli-", "mkdir -p /d && printf 'one\\n' > /d/one && printf two > /d/-two && printf three > '/d/a b'",
                With::sharedService);
  }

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

TEST_F(Client, TheLandedNamesOfThisJobOnlyOnStandardOutput) {
  // Another job's file in the destination is none of this job's names.
  { std::ofstream(service_->destination() + "/other") << "theirs"; }
  const std::string script = "printf '/d/%s\\n' -two one 'a b'";
  struct Case {
    std::string flag;
    std::string out;  // with --json: the "files" member as JSON text
  };
  const Case cases[] = {
      {"--print-files", "-two\none\na b\n"},
      {"--print0", std::string("-two\0one\0a b\0", 13)},
      {"-0", std::string("-two\0one\0a b\0", 13)},
      {"--json", R"(["-two","one","a b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    for (auto name : {"one", "-two", "a b"}) std::filesystem::remove(service_->destination() + "/" + name);
    ClientRun run = runClient({"backup", source_->name(), c.flag, "--ephemeral", "--url", serviceUrl(), "--", "sh", "-c", script});
    EXPECT_EQ(run.exit, 0) << run.err << service_->log();
    EXPECT_EQ(run.err, "");
    if (c.flag == "--json") {
      json::object out = parseObject(run.out);
      EXPECT_EQ(field(out, "status"), "finished") << run.out;
      EXPECT_EQ(json::serialize(out["files"]), c.out) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
  }
  EXPECT_EQ(readFile(service_->destination() + "/-two"), "two");

  // A failed job prints no names.
  ClientRun run = runClient({"backup", source_->name(), "--print-files", "--ephemeral", "--url", serviceUrl(), "--",
                             "echo", "/d/missing"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
}

// The README's cron line, with its folders and the service put where this test has them.
const std::string cronRecipe =
    "set -o pipefail; d=ARCHIVE/$(date +%F) && mkdir -p \"$d\" && "
    "skiff backup SOURCE --url URL --ephemeral --print0 -- COMMAND | "
    "(cd DESTINATION && xargs -0 -r mv -t \"$d\" --)";

TEST_F(Client, TheReadmeRecipeMovesThisJobsFilesAndFailsWithTheBackup) {
  TempDir archive("skiff-archive-");
  { std::ofstream(service_->destination() + "/other") << "theirs"; }
  auto recipe = [&](const std::string& command) {
    std::string line = cronRecipe;
    auto put = [&line](const std::string& key, const std::string& value) { line.replace(line.find(key), key.size(), value); };
    put("ARCHIVE", archive.path());
    put("SOURCE", source_->name());
    put("URL", serviceUrl());
    put("COMMAND", command);
    put("DESTINATION", service_->destination());
    std::string client(SKIFF_CLIENT);
    std::string path = client.substr(0, client.rfind('/')) + ":/usr/bin:/bin";
    int status = -1;
    skiff::test::shell("PATH=" + path + " bash -c " + skiff::test::shellQuote(line) + " 2>&1", &status);
    return status;
  };
  const std::string dated = archive.path() + "/" + skiff::test::shell("date +%F | tr -d '\\n'");

  EXPECT_EQ(recipe("find /d -type f"), 0) << service_->log();
  EXPECT_EQ(skiff::test::listDir(dated), (std::set<std::string>{"one", "-two", "a b"}));
  EXPECT_EQ(readFile(dated + "/a b"), "three");
  EXPECT_EQ(skiff::test::listDir(service_->destination()), std::set<std::string>{"other"}) << "theirs stays";

  // A failing backup fails the line and moves nothing.
  EXPECT_NE(recipe("echo /d/missing"), 0);
  EXPECT_EQ(skiff::test::listDir(dated), (std::set<std::string>{"one", "-two", "a b"}));
  EXPECT_EQ(skiff::test::listDir(service_->destination()), std::set<std::string>{"other"});
}

TEST_F(Client, TheWaitOutlastsAServiceThatStopsAnsweringForAWhile) {
  // A stopped skiffd takes connections into its backlog and never answers: each poll times
  // out after a second, for longer than that, and the backup still gets its outcome.
  BackupService service;
  BackgroundClient client({"backup", source_->name(), "--ephemeral", "--print-files", "--timeout", "1", "--url",
                           url(service.port()), "--", "sh", "-c", "sleep 3; echo /d/one"});
  std::string id = onlyJob(service);
  ASSERT_FALSE(id.empty()) << service.log();
  ASSERT_TRUE(waitUntil([&] { return pollsIn(service.log()) > 0; })) << service.log();
  ASSERT_EQ(::kill(service.process().pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_EQ(::kill(service.process().pid(), SIGCONT), 0);
  EXPECT_EQ(client.process->waitExit(std::chrono::seconds(120)), 0) << client.err() << service.log();
  EXPECT_EQ(client.out(), "one\n");
  EXPECT_EQ(readFile(service.destination() + "/one"), "one\n");

  // Given up once --retry-for has passed without an answer.
  BackgroundClient impatient({"backup", source_->name(), "--ephemeral", "--timeout", "1", "--retry-for", "3", "--url",
                              url(service.port()), "--", "sh", "-c", "sleep 600"});
  // Its job is the only one held once the first one's outcome was collected.
  // Its first poll shows that it has the job's id: stopped before, its POST would time out.
  std::size_t polls = pollsIn(service.log());
  ASSERT_TRUE(waitUntil([&] { return pollsIn(service.log()) > polls; })) << service.log();
  ASSERT_EQ(::kill(service.process().pid(), SIGSTOP), 0);
  auto exit = impatient.process->waitExit(std::chrono::seconds(60));
  ::kill(service.process().pid(), SIGCONT);
  EXPECT_EQ(exit, 2);
  EXPECT_EQ(impatient.err(), "Error: cannot reach " + url(service.port()) + ": no answer in time\n");
  // The service's own shutdown cancels the job it still runs and stops its copy.
  ::kill(service.process().pid(), SIGTERM);
  service.process().waitExit();
}

// skiffd keeps its jobs in a store under STATE_DIRECTORY when it can: then a finished job's
// outcome outlives a restart of the service between two polls of its client.
TEST_F(Client, AFinishedBackupIsReportedAcrossARestartOfAServiceWithAStore) {
  TempDir conf("skiffd-conf-"), dest("skiffd-dest-"), state("skiffd-state-");
  unsigned short port = skiff::test::freePort();
  auto env = skiff::test::skiffdEnv(conf, dest, port);
  env["STATE_DIRECTORY"] = state.path();
  auto service = std::make_unique<skiff::test::Skiffd>(env, true);
  ASSERT_TRUE(service->waitListening(port)) << service->log();
  if (skiff::test::listDir(state.path()).empty()) GTEST_SKIP() << "this skiffd keeps no job store";

  BackgroundClient client({"backup", source_->name(), "--ephemeral", "--print0", "--url", url(port), "--", "sh", "-c",
                           "sleep 2; printf '/d/%s\\n' one -two"});
  ASSERT_TRUE(waitUntil([&] { return pollsIn(service->log()) > 0; })) << service->log();
  // The client is held between two polls while the job ends and the service restarts.
  ASSERT_EQ(::kill(client.process->pid(), SIGSTOP), 0);
  ASSERT_TRUE(service->waitFor("msg=\"lxc stopped\"", std::chrono::seconds(120))) << service->log();
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->waitExit(), 0) << service->log();
  service = std::make_unique<skiff::test::Skiffd>(env, true);
  ASSERT_TRUE(service->waitListening(port)) << service->log();
  ASSERT_EQ(::kill(client.process->pid(), SIGCONT), 0);

  EXPECT_EQ(client.process->waitExit(std::chrono::seconds(60)), 0) << client.err() << service->log();
  EXPECT_EQ(client.out(), std::string("one\0-two\0", 9));
  EXPECT_EQ(readFile(dest / "-two"), "two");
}

}  // namespace
}  // namespace skiff::cli::test
