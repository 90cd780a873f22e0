// The client against the real daemon, over the Unix socket and over HTTPS.

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "lab_server.hpp"

namespace skiff::lxdclient::test {
namespace {

namespace json = boost::json;
using boost::asio::awaitable;
using skiff::test::ScratchContainer;

// A request that was refused has no operation to wait for, so its failure is returned without a
// second call. The arguments are taken by value because the coroutine starts only when awaited and
// must own what it uses across suspensions.
awaitable<Result<Operation>> runAndWait(std::shared_ptr<Server> server, Result<Operation> started) {
  if (!started) co_return started.failure();
  co_return co_await server->waitOperation(started->id);
}

awaitable<Result<Operation>> changeState(std::shared_ptr<Server> server, std::string name, std::string action) {
  ContainerStatePut put{.action = action, .timeout = 30, .force = true};
  auto started = co_await server->updateContainerState(name, put);
  co_return co_await runAndWait(server, std::move(started));
}

awaitable<Result<Operation>> copyAndWait(std::shared_ptr<Server> server, json::object source, CopyArgs args) {
  auto started = co_await server->copyContainer(source, args);
  co_return co_await runAndWait(server, std::move(started));
}

std::string statusOf(const std::string& name) {
  // The filter is a regular expression, and the closing $ keeps a name from also matching longer
  // names that begin with it. Asking the lxc command keeps this check independent of the client
  // under test.
  std::string out = skiff::test::shell("lxc list --format csv -c s '" + name + "$'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The version is expected both from a fresh request and from the record the server object holds.
// It is a fixed text, so the daemon must be exactly this release.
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
  // Points into listing, which must therefore stay alive and unchanged until the last check.
  const json::object* found = nullptr;
  for (const json::value& c : *listing)
    if (textOf(c.at("name")) == scratch.name()) found = &c.as_object();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(textOf(found->at("status")), "Running");
  EXPECT_TRUE(found->at("config").is_object());
  EXPECT_TRUE(found->at("profiles").is_array());
}

TEST_P(OverBothTransports, ContainerOnlyCopyOfARunningContainerStartsAndStops) {
  ScratchContainer scratch("skiff-lc-copy-");
  auto listing = run(server_->getContainers());
  ASSERT_TRUE(listing) << listing.failure().text;
  json::object source;
  // Copied out of the listing, not pointed to, because the profiles are replaced below before the
  // record is sent.
  for (const json::value& c : *listing)
    if (textOf(c.at("name")) == scratch.name()) source = c.as_object();
  ASSERT_FALSE(source.empty());
  source["profiles"] = json::array{"default"};

  const std::string copy = scratch.name() + "-c";
  auto copied = run(copyAndWait(server_, source, CopyArgs{.name = copy, .containerOnly = true}));
  // Declared ahead of the first ASSERT that follows the copy, since a failed ASSERT returns from
  // the test at once. The destructor then deletes the copy on that path too, and before scratch is
  // destroyed.
  struct Cleanup {
    std::string name;
    ~Cleanup() { skiff::test::deleteContainersWithPrefix(name); }
  } cleanup{copy};
  ASSERT_TRUE(copied) << copied.failure().text;
  // The source is running, yet its copy must arrive stopped; the start below depends on that.
  EXPECT_EQ(statusOf(copy), "STOPPED");

  auto started = run(changeState(server_, copy, "start"));
  ASSERT_TRUE(started) << started.failure().text;
  EXPECT_EQ(statusOf(copy), "RUNNING");
  auto stopped = run(changeState(server_, copy, "stop"));
  ASSERT_TRUE(stopped) << stopped.failure().text;
  EXPECT_EQ(statusOf(copy), "STOPPED");
}

// The two halves fail at different points of runAndWait: the first returns the refused request's
// failure, the second gets its failure from waitOperation. Both must reach the caller as the
// daemon's text.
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
  // Deleted before the assertions, so nothing is left behind if the copy unexpectedly succeeds and
  // the ASSERT returns early.
  skiff::test::deleteContainersWithPrefix(copy);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.failure().text.find("No root device could be found"), std::string::npos) << copied.failure().text;
}

// Runs each TEST_P above twice, once per transport, with viaName supplying the suffix that tells
// the two runs apart.
INSTANTIATE_TEST_SUITE_P(Lab, OverBothTransports, ::testing::Values(Via::unixSocket, Via::https), viaName);

}  // namespace
}  // namespace skiff::lxdclient::test
