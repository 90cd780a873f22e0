// The skiff binary's wait for its backup, interrupted: by a signal, before or after the job
// was accepted; by a service that stops answering for a while; by a restart of the service.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/child_process.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"
#include "client_fixture.hpp"

namespace skiff::cli::test {
namespace {

using skiff::test::BackupService;
using skiff::test::readFile;
using skiff::test::TempDir;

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
