// When the HTTP server closes a connection: at each of its time limits, with a line naming
// the client, and not before; and, once the service stops, after the request in hand.

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "limits_fixture.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;
using namespace std::chrono_literals;

bool waitForLine(const Skiffd& s, std::string_view msg, const std::string& client, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (messages(s, msg, client).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each limit on its own value, so that the time and the line tell which one closed.
constexpr auto idleLimit = 2s, headerLimit = 3s, bodyLimit = 4s, writeLimit = 2s;
const std::map<std::string, std::string> smallLimits = {
    {"IDLE_TIMEOUT", "2"}, {"HEADER_TIMEOUT", "3"}, {"BODY_TIMEOUT", "4"}, {"WRITE_TIMEOUT", "2"}};
constexpr auto slack = 3s;

TEST_F(LimitsTest, SlowAndIdleConnectionsAreClosedAtTheirLimits) {
  start(smallLimits);
  const std::string job = R"({"Name":"skt-limits-none","Command":["true"],"Profiles":["default"]})";
  const std::string partialPost = "POST /backup HTTP/1.1\r\nHost: skiff\r\nContent-Length: " +
                                  std::to_string(job.size() + 10) + "\r\n\r\n" + job;
  struct Case {
    const char* what;
    const char* limit;
    std::chrono::seconds after;
    // What the client does from the moment the limit counts; it may go on in `background`
    // until the connection closes.
    std::function<void(Peer&, std::jthread& background)> act;
  };
  const std::vector<Case> cases = {
      {"connected, never sent a byte", "idle", idleLimit, [](Peer&, auto&) {}},
      {"idle after a keep-alive answer", "idle", idleLimit,
       [](Peer& p, auto&) {
         ASSERT_TRUE(p.send(get("/backup/list")));
         ASSERT_EQ(p.answer(), 200);
       }},
      {"header trickled a byte at a time", "header", headerLimit,
       [](Peer& p, std::jthread& background) {
         background = std::jthread([&p](std::stop_token stop) {
           for (char c : get("/backup/list")) {
             if (stop.stop_requested() || !p.send(std::string_view(&c, 1))) return;
             std::this_thread::sleep_for(150ms);
           }
         });
       }},
      {"body stops short of its length", "body", bodyLimit, [&](Peer& p, auto&) { ASSERT_TRUE(p.send(partialPost)); }},
      {"answers left unread", "write", writeLimit,
       [](Peer& p, auto&) {
         // Each request brings back its 32 KiB query in a redirect; the socket buffers on
         // both sides fill long before the requests are all sent.
         std::string request = get("//x?" + std::string(32 * 1024, 'q'));
         auto until = Clock::now() + 3s;
         for (std::size_t sent = 0; Clock::now() < until;) {
           std::size_t n = p.sendSome(std::string_view(request).substr(sent % request.size()));
           if (n == 0) std::this_thread::sleep_for(10ms);
           sent += n;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(port_, 4096);
    std::jthread background;
    auto from = Clock::now();
    c.act(peer, background);
    if (HasFatalFailure()) return;
    bool closed = peer.closedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(c.after + slack + 3s));
    auto took = Clock::now() - from;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.after - 500ms);
    EXPECT_LE(took, c.after + slack + 3s);
    ASSERT_TRUE(waitForLine(*server_, "closed slow connection", peer.client())) << server_->log();
    auto lines = messages(*server_, "closed slow connection", peer.client());
    ASSERT_EQ(lines.size(), 1u) << server_->log();
    EXPECT_EQ(logFields(lines[0])["level"], "warning");
    EXPECT_EQ(logFields(lines[0])["limit"], c.limit) << lines[0];
  }
  // The cut-off POST never reached the handler: no request line, so no job.
  EXPECT_EQ(server_->log().find("method=POST"), std::string::npos) << server_->log();
}

// Well-formed traffic within the limits, slow as it may be, is answered as before.
TEST_F(LimitsTest, ClientsWithinTheLimitsAreAnswered) {
  start(smallLimits);
  Peer keptAlive(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keptAlive.send(get("/backup/list")));
    EXPECT_EQ(keptAlive.answer(), 200);
    std::this_thread::sleep_for(idleLimit - 800ms);
  }

  // A header over most of its limit, after an idle wait of most of the idle limit: the
  // header's time counts from its first byte.
  Peer slowHeader(port_);
  std::this_thread::sleep_for(idleLimit - 800ms);
  std::string header = get("/backup/list", "Connection: close\r\n");
  for (std::size_t i = 0; i < header.size(); i += 4) {
    ASSERT_TRUE(slowHeader.send(header.substr(i, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(headerLimit - 1s) / (header.size() / 4 + 1));
  }
  EXPECT_EQ(slowHeader.answer(), 200);

  // A body in two parts with most of the body's limit between them reaches the handler.
  Peer slowBody(port_);
  std::string body = R"({"Name":""})";
  ASSERT_TRUE(slowBody.send("POST /backup HTTP/1.1\r\nHost: skiff\r\nConnection: close\r\nContent-Length: 11\r\n\r\n" + body.substr(0, 5)));
  std::this_thread::sleep_for(bodyLimit - 1s);
  ASSERT_TRUE(slowBody.send(body.substr(5)));
  EXPECT_EQ(slowBody.answer(), 400);  // the handler's answer to a job without a name

  // Each ends with the server closing after its answer, not at a limit.
  for (Peer* p : {&slowHeader, &slowBody}) {
    EXPECT_TRUE(p->closedWithin(3s));
    EXPECT_TRUE(messages(*server_, "closed slow connection", p->client()).empty()) << server_->log();
  }
}

// Once the service stops accepting, its open connections start no new request: an idle
// keep-alive connection is closed, and a request that was arriving is answered as its
// connection's last. A job whose copy takes the daemon a moment to stop keeps the process
// up meanwhile.
TEST_F(LimitsTest, StoppingClosesIdleConnectionsAndAnswersTheRequestInHandLast) {
  skiff::test::ScratchContainer source("skt-edge-");
  start({});
  const std::string job = jobBody(source.name(), "sleep 600");
  Peer poster(port_);
  ASSERT_TRUE(poster.send("POST /backup HTTP/1.1\r\nHost: skiff\r\nContent-Length: " + std::to_string(job.size()) +
                          "\r\n\r\n" + job));
  ASSERT_EQ(poster.answer(), 202);
  ASSERT_TRUE(server_->waitFor("starting copied lxc", 120s)) << server_->log();
  std::this_thread::sleep_for(1s);  // the copy running, its command started

  Peer idle(port_);
  ASSERT_TRUE(idle.send(get("/backup/list")));
  ASSERT_EQ(idle.answer(), 200);
  Peer arriving(port_);
  ASSERT_TRUE(arriving.send("GET /backup/list HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);

  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  ASSERT_TRUE(server_->waitFor("shutting down")) << server_->log();
  ASSERT_TRUE(arriving.send("Host: skiff\r\n\r\n"));
  EXPECT_EQ(arriving.answer(), 200) << server_->log();
  EXPECT_NE(arriving.lastHead().find("Connection: close\r\n"), std::string::npos) << arriving.lastHead();
  EXPECT_TRUE(arriving.closedWithin(5s));
  EXPECT_TRUE(idle.closedWithin(5s));
  EXPECT_TRUE(poster.closedWithin(5s));
  EXPECT_TRUE(server_->waitExit(60s)) << server_->log();
  EXPECT_TRUE(messages(*server_, "closed idle connection to make room").empty()) << server_->log();
  skiff::test::deleteContainersWithPrefix(source.name() + "-backup-");
}

}  // namespace
}  // namespace skiff::frame::test
