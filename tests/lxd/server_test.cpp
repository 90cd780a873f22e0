// The client against the real daemon, over the Unix socket and over HTTPS.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/json/serialize.hpp>

#include "lab_server.hpp"

namespace skiff::lxd::test {
namespace {

namespace json = boost::json;
using boost::asio::awaitable;
using skiff::test::ScratchContainer;

awaitable<Result<Operation>> changeState(std::shared_ptr<Server> server, std::string name, std::string action) {
  ContainerStatePut put;
  put.action = std::move(action);
  put.timeout = 30;
  put.force = true;
  auto started = co_await server->updateContainerState(std::move(name), std::move(put));
  co_return co_await runAndWait(server, std::move(started));
}

awaitable<Result<Operation>> copyAndWait(std::shared_ptr<Server> server, json::object source, CopyArgs args) {
  auto started = co_await server->copyContainer(source, args);
  co_return co_await runAndWait(server, std::move(started));
}

// What the daemon answers to a GET over the Unix socket, looked at behind the client's back.
std::string daemonGet(const std::string& path) {
  return skiff::test::shell("curl -s --unix-socket " + skiff::test::lxdSocket() + " 'http://lxd" + path + "'");
}

// The exec_* files the daemon holds on the host for a container, named, for a failure text.
std::string execFilesOnHost(const std::string& name) {
  std::string listed;
  for (const auto& [file, size] : skiff::test::execOutputOnHost(name)) listed += file + " " + std::to_string(size) + "\n";
  return listed;
}

std::string statusOf(const std::string& name) {
  std::string out = skiff::test::shell("lxc list --format csv -c s '" + name + "$'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_P(OverBothTransports, GetServerGivesTheRecordWithItsVersion) {
  auto record = run(server_->getServer());
  ASSERT_TRUE(record) << record.failure().text;
  EXPECT_EQ(textOf(record->at("environment").at("server_version")), "5.0.2");
  EXPECT_EQ(textOf(server_->record().at("environment").at("server_version")), "5.0.2");
}

TEST_P(OverBothTransports, ListingHoldsEveryContainerWithItsFullRecord) {
  ScratchContainer scratch("skiff-lc-list-");
  auto listing = run(server_->getContainers());
  ASSERT_TRUE(listing) << listing.failure().text;
  auto found = listing->find(scratch.name());
  ASSERT_NE(found, listing->end());
  EXPECT_EQ(textOf(found->second.at("status")), "Running");
  EXPECT_TRUE(found->second.at("config").is_object());
  EXPECT_TRUE(found->second.at("profiles").is_array());
  // Filed under its own name, every one.
  for (const auto& [name, record] : *listing) EXPECT_EQ(textOf(record.at("name")), name);
}

// One container by name: its record as the listing has it, or none for a name the daemon
// does not know (a 404, which is no failure).
TEST_P(OverBothTransports, GetContainerTellsARecordFromNone) {
  ScratchContainer scratch("skiff-lc-one-");
  auto one = run(server_->getContainer(scratch.name()));
  ASSERT_TRUE(one) << one.failure().text;
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(textOf((**one).at("name")), scratch.name());
  EXPECT_EQ(textOf((**one).at("status")), "Running");
  EXPECT_TRUE((**one).at("config").is_object());

  auto none = run(server_->getContainer(skiff::test::uniqueName("skiff-lc-none-")));
  ASSERT_TRUE(none) << none.failure().text;
  EXPECT_FALSE(none->has_value());
}

TEST_P(OverBothTransports, ContainerOnlyCopyOfARunningContainerStartsAndStops) {
  ScratchContainer scratch("skiff-lc-copy-");
  auto listing = run(server_->getContainers());
  ASSERT_TRUE(listing) << listing.failure().text;
  ASSERT_EQ(listing->count(scratch.name()), 1u);
  json::object source = listing->at(scratch.name());
  source["profiles"] = json::array{"default"};

  const std::string copy = scratch.name() + "-c";
  auto copied = run(copyAndWait(server_, source, CopyArgs{.name = copy, .containerOnly = true}));
  struct Cleanup {
    std::string name;
    ~Cleanup() { skiff::test::deleteContainersWithPrefix(name); }
  } cleanup{copy};
  ASSERT_TRUE(copied) << copied.failure().text;
  EXPECT_EQ(statusOf(copy), "STOPPED");

  auto started = run(changeState(server_, copy, "start"));
  ASSERT_TRUE(started) << started.failure().text;
  EXPECT_EQ(statusOf(copy), "RUNNING");
  auto stopped = run(changeState(server_, copy, "stop"));
  ASSERT_TRUE(stopped) << stopped.failure().text;
  EXPECT_EQ(statusOf(copy), "STOPPED");
}

TEST_P(OverBothTransports, FailedOperationsCarryTheDaemonsText) {
  // Starting a container that does not exist: the request itself is refused.
  auto missing = run(changeState(server_, skiff::test::uniqueName("skiff-lc-none-"), "start"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().text, "Instance not found");

  // A copy without profiles has no root disk: the operation is made, then fails.
  ScratchContainer scratch("skiff-lc-fail-");
  json::object source{{"name", scratch.name()}, {"config", json::object()}};
  const std::string copy = scratch.name() + "-c";
  auto copied = run(copyAndWait(server_, source, CopyArgs{.name = copy, .containerOnly = true}));
  skiff::test::deleteContainersWithPrefix(copy);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.failure().text.find("No root device could be found"), std::string::npos) << copied.failure().text;
}

TEST_P(OverBothTransports, ExecOutputLandsWholeInItsOwnSinkAndIsDeletedAfterwards) {
  ScratchContainer scratch("skiff-lc-exec-");
  // About 6 MiB on stdout, written over a few seconds: read piece by piece while it runs.
  auto outcome = run(execAndRead(server_, scratch.name(),
                                 {"sh", "-c", "seq 1 400000; sleep 1; seq 400001 800000; echo 'to stderr' >&2; exit 3"}));
  ASSERT_TRUE(outcome.finished) << outcome.finished.failure().text;
  EXPECT_EQ(outcome.finished->end, FollowedExec::End::finished);
  EXPECT_EQ(outcome.out.size(), numberedLines(1, 800000).size());
  EXPECT_TRUE(outcome.out == numberedLines(1, 800000));
  EXPECT_EQ(outcome.err, "to stderr\n");
  EXPECT_EQ(outcome.finished->outTotal, outcome.out.size());
  EXPECT_EQ(execReturn(outcome.finished->finished), 3);
  // The daemon names the files as execOutputFiles does.
  const json::value* output = outcome.finished->finished.record.at("metadata").as_object().if_contains("output");
  ASSERT_TRUE(output) << json::serialize(outcome.finished->finished.record);
  EXPECT_EQ(textOf(output->at("1")), outcome.files.out);
  EXPECT_EQ(textOf(output->at("2")), outcome.files.err);
  // LXD 5.0.2 answers a GET of a deleted recorded file with 500 "open ...: no such file or directory".
  for (const std::string& path : {outcome.files.out, outcome.files.err})
    EXPECT_NE(daemonGet(path).find("no such file or directory"), std::string::npos) << path;
  EXPECT_EQ(execFilesOnHost(scratch.name()), "");
}

// The limits count bytes on the host: exactly at a limit is whole, one past it is not.
TEST_P(OverBothTransports, ExecOutputAtItsLimitIsWholeAndOnePastItIsNot) {
  ScratchContainer scratch("skiff-lc-edge-");
  constexpr std::uint64_t limit = 100000;
  struct Case {
    const char* script;
    FollowedExec::End end;
  };
  const Case cases[] = {
      {"head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2", FollowedExec::End::finished},
      {"head -c 100001 /dev/zero", FollowedExec::End::outPassedLimit},
      {"head -c 100001 /dev/zero >&2", FollowedExec::End::errPassedLimit},
  };
  for (const Case& c : cases) {
    auto outcome = run(execAndRead(server_, scratch.name(), {"sh", "-c", c.script}, limit, limit));
    ASSERT_TRUE(outcome.finished) << c.script << ": " << outcome.finished.failure().text;
    EXPECT_EQ(outcome.finished->end, c.end) << c.script;
    if (c.end == FollowedExec::End::finished) {
      EXPECT_EQ(outcome.out, std::string(limit, '\0')) << c.script;
      EXPECT_EQ(outcome.err.size(), limit) << c.script;
    } else {
      EXPECT_LE(outcome.out.size(), limit) << c.script;
      EXPECT_LE(outcome.err.size(), limit) << c.script;
    }
  }
  EXPECT_EQ(execFilesOnHost(scratch.name()), "");
}

// A command that never stops writing is given up on soon after its file passes the limit, while
// the file on the host is still far from what the command goes on to write; also when the
// reader takes its bytes in far more slowly than the command writes them.
TEST_P(OverBothTransports, AnEndlessWriterIsGivenUpOnNearItsLimit) {
  ScratchContainer scratch("skiff-lc-yes-");
  constexpr std::uint64_t limit = std::uint64_t{64} << 20;
  struct Case {
    const char* script;
    FollowedExec::End end;
    std::chrono::milliseconds readerPause{0};
  };
  for (const Case& c : {Case{"yes /etc/hostname", FollowedExec::End::outPassedLimit},
                        Case{"yes /etc/hostname >&2", FollowedExec::End::errPassedLimit},
                        Case{"yes /etc/hostname", FollowedExec::End::outPassedLimit, std::chrono::milliseconds(5)}}) {
    auto outcome = run(execAndRead(server_, scratch.name(), {"sh", "-c", c.script}, limit, limit, c.readerPause));
    ASSERT_TRUE(outcome.finished) << c.script << ": " << outcome.finished.failure().text;
    EXPECT_EQ(outcome.finished->end, c.end) << c.script;
    const std::uint64_t total = std::max(outcome.finished->outTotal, outcome.finished->errTotal);
    EXPECT_GT(total, limit) << c.script;
    // A poll is at most about half a second behind; at the ~300 MB/s seen here that is well
    // under a GiB. Without the limit the file grows for as long as the command runs.
    EXPECT_LT(total, std::uint64_t{1} << 30) << c.script;
    EXPECT_LE(outcome.out.size(), limit) << c.script;
    scratch.exec("killall yes; true");
  }
}

TEST_P(OverBothTransports, ExecOfAMissingProgramFailsWithTheDaemonsText) {
  ScratchContainer scratch("skiff-lc-noprog-");
  auto outcome = run(execAndRead(server_, scratch.name(), {"/no/such/program"}));
  // The daemon fails the operation itself (with return 127 in its metadata).
  ASSERT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.finished.failure().text, "Command not found");
  // Its recorded output files must not pile up on the daemon.
  EXPECT_EQ(execFilesOnHost(scratch.name()), "");
}

TEST_P(OverBothTransports, GetContainerFileForFileDirectoryAndMissingPath) {
  ScratchContainer scratch("skiff-lc-file-");
  scratch.exec("mkdir -p /data/sub && seq 1 500000 > '/data/sub/a file' && chmod 0600 '/data/sub/a file'");

  auto file = run(readContainerFile(server_, scratch.name(), "/data/sub/a file", 1024 * 1024));
  ASSERT_TRUE(file.got) << file.got.failure().text;
  ASSERT_TRUE(file.read) << file.read.failure().text;
  EXPECT_EQ(file.type, "file");
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_TRUE(file.content == numberedLines(1, 500000)) << "got " << file.content.size() << " bytes";

  auto dir = run(readContainerFile(server_, scratch.name(), "/data/sub", 1024 * 1024));
  ASSERT_TRUE(dir.got) << dir.got.failure().text;
  EXPECT_EQ(dir.type, "directory");
  EXPECT_TRUE(dir.bodyEmpty);
  EXPECT_EQ(dir.content, "");

  auto missing = run(readContainerFile(server_, scratch.name(), "/data/none", 1024 * 1024));
  ASSERT_FALSE(missing.got);
  EXPECT_EQ(missing.got.failure().text, "Not Found");
}

INSTANTIATE_TEST_SUITE_P(Lab, OverBothTransports, ::testing::Values(Via::unixSocket, Via::https), viaName);

}  // namespace
}  // namespace skiff::lxd::test
