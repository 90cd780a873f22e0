// Requests that wait on a stalled daemon or store: they hold their seats no longer than
// HEADER_TIMEOUT, give them up to a new client before that, and whatever is answered for
// them (503) stays true: no job comes of them when the daemon or the store goes on.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "limits_fixture.hpp"
#include "stalling_daemon.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;
using namespace std::chrono_literals;

const std::string stalledText = "the request waited too long on LXD or the job store\n";

std::string postJob(const std::string& container) {
  std::string body = "{\"Name\":\"" + container + "\"}";
  return "POST /backup HTTP/1.1\r\nHost: skiff\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string jobList(unsigned short port) { return httpRequest(port, "GET", "/backup/list").body; }

// Two seats, both held by POSTs waiting on the daemon for its container list: the one that
// has waited longer is answered 503 for a new client, which is answered within five seconds.
// The POST names a real container, so only the abandoned request's check keeps it from
// becoming a job once the daemon answers again.
TEST_F(LimitsTest, RequestsStalledOnTheDaemonGiveTheirSeatsToANewClient) {
  TempDir lxdDir;
  StallingDaemon daemon(lxdDir.path());
  ScratchContainer source("skiff-stall");
  start({{"MAX_CONNECTIONS", "2"}, {"HEADER_TIMEOUT", "60"}, {"LXD_DIR", lxdDir.path()}});
  daemon.stall();
  Peer first(port_), second(port_);
  ASSERT_TRUE(first.send(postJob(source.name())));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(second.send(postJob("skiff-stall-no-such-container")));
  std::this_thread::sleep_for(300ms);

  auto from = Clock::now();
  EXPECT_EQ(newClientAsks(port_, 5s), 200) << server_->log();
  EXPECT_LT(Clock::now() - from, 5s);
  EXPECT_EQ(first.answer(1s), 503);
  EXPECT_EQ(first.lastBody(), stalledText);
  EXPECT_NE(first.lastHead().find("Request-Id: "), std::string::npos) << first.lastHead();
  EXPECT_TRUE(first.closedWithin(3s));
  EXPECT_FALSE(second.closed());
  auto cut = messages(*server_, "answered stalled request 503", first.client());
  ASSERT_EQ(cut.size(), 1u) << server_->log();
  EXPECT_EQ(logFields(cut.front())["limit"], "connections");
  EXPECT_EQ(logFields(cut.front())["level"], "warning");

  daemon.resume();
  EXPECT_EQ(second.answer(), 404);
  std::this_thread::sleep_for(1s);  // the abandoned POST has its list by now too
  EXPECT_EQ(jobList(port_), "[]") << server_->log();
}

// One POST, with nothing else at the cap, waiting on a stalled daemon (its container list)
// or a stalled store (its durable insert, held by the test builds' pause after each one):
// answered 503 at HEADER_TIMEOUT, not later, and no job once the stall ends.
TEST_F(LimitsTest, RequestStalledOnTheDaemonOrTheStoreIsAnsweredAtHeaderTimeout) {
  struct Row {
    const char* what;
    bool stallDaemon;
    std::map<std::string, std::string> settings;
    std::chrono::seconds stallEnds;  // after the POST was sent
  };
  TempDir state;
  const std::vector<Row> rows = {
      {"daemon", true, {}, 5s},
      {"store", false, {{"STATE_DIRECTORY", state.path()}, {"SKIFF_TEST_INSERT_PAUSE_MS", "5000"}}, 5s},
  };
  ScratchContainer source("skiff-stall");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir lxdDir;
    StallingDaemon daemon(lxdDir.path());
    auto settings = row.settings;
    settings.merge(std::map<std::string, std::string>{{"HEADER_TIMEOUT", "2"}, {"LXD_DIR", lxdDir.path()}});
    start(settings);
    if (row.stallDaemon) daemon.stall();
    Peer client(port_);
    auto sent = Clock::now();
    ASSERT_TRUE(client.send(postJob(source.name())));
    EXPECT_EQ(client.answer(10s), 503);
    EXPECT_EQ(client.lastBody(), stalledText);
    auto waited = Clock::now() - sent;
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 3500ms);
    EXPECT_TRUE(client.closedWithin(3s));
    auto cut = messages(*server_, "answered stalled request 503", client.client());
    ASSERT_EQ(cut.size(), 1u) << server_->log();
    EXPECT_EQ(logFields(cut.front())["limit"], "handler");

    std::this_thread::sleep_until(sent + row.stallEnds);
    daemon.resume();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(jobList(port_), "[]") << server_->log();
    server_.reset();
  }
}

}  // namespace
}  // namespace skiff::frame::test
