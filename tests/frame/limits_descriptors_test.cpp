// The HTTP server short of descriptors: a low limit at start-up lowers the connection cap,
// and descriptors taken away under a running service slow its accept loop down quietly.

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "limits_fixture.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;
using namespace std::chrono_literals;

// A descriptor limit of 256 that start-up cannot raise: the cap shrinks to leave room for
// jobs, so 300 idle clients never run the service out of descriptors.
TEST_F(LimitsTest, LowDescriptorLimitLowersTheCap) {
  start({}, 256);
  auto lowered = messages(*server_, "connection limit lowered to fit the descriptor limit");
  ASSERT_EQ(lowered.size(), 1u) << server_->log();
  auto fields = logFields(lowered[0]);
  EXPECT_EQ(fields["max_connections"], "128");
  EXPECT_EQ(fields["requested"], "1024");
  EXPECT_EQ(fields["descriptor_limit"], "256");

  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<Peer>(port_));
  EXPECT_EQ(newClientAsks(port_), 200) << server_->log().substr(0, 4000);
  EXPECT_TRUE(messages(*server_, "accept failed; retrying").empty());
}

// Descriptors taken away under a running service (as jobs would take them): the accept
// loop backs off with one line when it begins and one when it ends, not one per retry, and
// the service answers again once idle clients are closed.
TEST_F(LimitsTest, OutOfDescriptorsTheAcceptLoopBacksOffQuietly) {
  start({{"IDLE_TIMEOUT", "3"}});
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<Peer>(port_));
  ASSERT_TRUE(server_->waitFor("accept failed; retrying")) << server_->log();
  EXPECT_EQ(newClientAsks(port_, 20s), 200) << server_->log().substr(0, 4000);

  ASSERT_TRUE(server_->waitFor("accepting connections again")) << server_->log();
  auto began = messages(*server_, "accept failed; retrying");
  auto ended = messages(*server_, "accepting connections again");
  EXPECT_LE(began.size(), 2u) << server_->log();
  EXPECT_EQ(logFields(began[0])["level"], "warning");
  EXPECT_NE(logFields(began[0])["error"], "");
  std::size_t retries = 0;
  for (auto& line : ended) retries += std::stoul(logFields(line)["retries"]);
  EXPECT_GT(retries, began.size()) << "retries are counted, not logged one by one";
  EXPECT_FALSE(messages(*server_, "closed slow connection").empty());
}

}  // namespace
}  // namespace skiff::frame::test
