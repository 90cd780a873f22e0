/*
 * Builds the container and the daemon connection that a suite's cases share through static
 * pointers, and frees both when the suite ends.
 */
#include "pull_fixture.hpp"

#include "base/run_blocking.hpp"
#include "lxd/connection_args.hpp"

namespace skiff::files {

test::ScratchContainer* ContainerSuite::container_ = nullptr;
std::shared_ptr<lxd::Server>* ContainerSuite::server_ = nullptr;

void ContainerSuite::setUpContainer(const std::string& prefix, const std::string& script) {
  container_ = new test::ScratchContainer(prefix);
  int status = 0;
  std::string out = container_->exec(script, &status);
  // ASSERT_EQ returns from this function alone, so a failed script leaves server_ null and the
  // container for TearDownTestSuite to delete.
  ASSERT_EQ(status, 0) << out;
  lxd::ConnectionArgs args;
  args.unixSocket = test::lxdSocket();
  auto server = runBlocking(lxd::Server::connect(args));
  ASSERT_TRUE(server) << server.failure().text;
  server_ = new std::shared_ptr<lxd::Server>(*server);
}

void ContainerSuite::TearDownTestSuite() {
  delete server_;
  delete container_;
  server_ = nullptr;
  container_ = nullptr;
}

}  // namespace skiff::files
