// The connection cap as a hostile or careless crowd meets it: idle and trickling clients
// give their seats up to a new client, while requests that flow keep theirs.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/log_capture.hpp"
#include "limits_fixture.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;
using namespace std::chrono_literals;

void raiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2500u) << "the test needs descriptors for its 2 000 clients";
}

// The last few lines of a long log.
std::string tail(const std::string& log, std::size_t bytes = 3000) {
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

// Two thousand clients that connect and sit idle against a cap of a thousand: the ones
// idle longest make room, a new client is answered, and a connection with a request in
// progress keeps its place.
TEST_F(LimitsTest, IdleCrowdAtTheCapLeavesANewClientAnswered) {
  raiseOwnDescriptorLimit();
  start({{"MAX_CONNECTIONS", "1000"}, {"HEADER_TIMEOUT", "120"}});
  Peer midRequest(port_);
  ASSERT_TRUE(midRequest.send("GET /backup/list HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < 2000; ++i) crowd.push_back(std::make_unique<Peer>(port_));

  EXPECT_EQ(newClientAsks(port_), 200) << server_->log().substr(0, 4000);
  EXPECT_TRUE(crowd.front()->closedWithin(5s));
  EXPECT_FALSE(crowd.back()->closed());
  ASSERT_TRUE(midRequest.send("Host: skiff\r\n\r\n"));
  EXPECT_EQ(midRequest.answer(), 200);

  auto made = messages(*server_, "closed idle connection to make room");
  EXPECT_GE(made.size(), 1000u);
  EXPECT_LE(made.size(), 1100u);
  // The first to go is one of the first to have come. (Not always the very first: connections
  // accepted back to back reach the idle list from different threads, in either order.)
  std::vector<std::string> earliest;
  for (std::size_t i = 0; i < 8; ++i) earliest.push_back(crowd[i]->client());
  EXPECT_NE(std::find(earliest.begin(), earliest.end(), logFields(made.front())["client"]), earliest.end())
      << logFields(made.front())["client"] << " went first";
  EXPECT_EQ(logFields(made.front())["level"], "warning");
}

// A POST whose body flows at a modest, steady rate (16 KiB/s, a kilobyte at a time) to a
// path that answers 404, so no job is made. Its answer, or nothing when the connection
// was closed before one came.
std::optional<int> uploadSteadily(unsigned short port, const std::string& target, std::size_t bytes = 48 * 1024) {
  try {
    Peer p(port);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: skiff\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(bytes) + "\r\n\r\n";
    if (!p.send(head)) return std::nullopt;
    for (std::size_t sent = 0; sent < bytes; sent += 1024) {
      if (!p.send(std::string(std::min<std::size_t>(1024, bytes - sent), 'u'))) return std::nullopt;
      std::this_thread::sleep_for(60ms);
    }
    return p.answer();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// At the cap with every connection moving its request at a steady rate, nobody is closed
// for the new client: it waits in the backlog until a request ends.
TEST_F(LimitsTest, FlowingRequestsAtTheCapKeepTheirSeats) {
  start({{"MAX_CONNECTIONS", "5"}});
  std::vector<std::future<std::optional<int>>> uploads;
  for (int i = 0; i < 5; ++i)
    uploads.push_back(std::async(std::launch::async, [this] { return uploadSteadily(port_, "/upload"); }));
  std::this_thread::sleep_for(500ms);  // all five accepted and in their bodies
  auto from = Clock::now();
  EXPECT_EQ(newClientAsks(port_), 200);
  EXPECT_GE(Clock::now() - from, 1500ms) << "answered before any upload ended";
  for (auto& u : uploads) EXPECT_EQ(u.get(), 404);
  EXPECT_EQ(messages(*server_, "connection limit reached; new connections wait").size(), 1u) << server_->log();
  EXPECT_TRUE(messages(*server_, "closed slow connection to make room").empty()) << server_->log();
  EXPECT_TRUE(messages(*server_, "closed idle connection to make room").empty()) << server_->log();
}

// Clients that hold seats by trickling: each sends its opening, then one more byte of its
// request every `every`, and connects again as soon as the server closes it.
class Tricklers {
 public:
  Tricklers(unsigned short port, std::size_t count, std::string opening, std::string rest,
            std::chrono::milliseconds every)
      : every_(every), thread_([=, this](std::stop_token stop) { run(stop, port, count, opening, rest); }) {}

  std::size_t reconnects() const { return reconnects_; }

 private:
  void run(std::stop_token stop, unsigned short port, std::size_t count, const std::string& opening,
           const std::string& rest) {
    struct Client {
      std::unique_ptr<Peer> peer;
      std::size_t sent = 0;
      Clock::time_point next;
    };
    std::vector<Client> clients(count);
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      for (Client& c : clients) {
        if (!c.peer || c.peer->closed()) {
          if (c.peer) ++reconnects_;
          c = Client{};
          try {
            c.peer = std::make_unique<Peer>(port);
            c.peer->sendSome(opening);
          } catch (const std::exception&) {
          }
          c.next = now + every_;
        } else if (now >= c.next && c.sent < rest.size()) {
          c.sent += c.peer->sendSome(std::string_view(rest).substr(c.sent, 1));
          c.next = now + every_;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const std::chrono::milliseconds every_;
  std::atomic<std::size_t> reconnects_{0};
  std::jthread thread_;
};

// Every seat held by clients that trickle a header, or a body, one byte every five
// seconds (or, as cheaply, every half second) and come back when closed: a new client is
// answered within five seconds, on the main listener and on the metrics listener alike,
// and an upload that flows all the while keeps its seat.
TEST_F(LimitsTest, TrickledSeatsLeaveANewClientAnswered) {
  unsigned short metricsPort = freePort();
  start({{"MAX_CONNECTIONS", "50"}, {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(server_->waitListening(metricsPort)) << server_->log();
  struct Case {
    const char* what;
    unsigned short port;
    std::size_t seats;
    std::string target;  // what the new client asks for
    std::string opening, rest;
    std::chrono::milliseconds every = 5s;
  };
  const std::string trickledGet = get("/backup/list");
  auto bodyHead = [](const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: skiff\r\nContent-Length: 100\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"header, main listener", port_, 50, "/backup/list", trickledGet.substr(0, 1), trickledGet.substr(1)},
      {"body, main listener", port_, 50, "/backup/list", bodyHead("/backup"), std::string(100, 'x')},
      {"header, metrics listener", metricsPort, 16, "/metrics", trickledGet.substr(0, 1), trickledGet.substr(1)},
      {"body, metrics listener", metricsPort, 16, "/metrics", bodyHead("/metrics"), std::string(100, 'x')},
      {"body every half second, main listener", port_, 50, "/backup/list", bodyHead("/backup"), std::string(100, 'x'),
       500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tricklers crowd(c.port, c.seats + 10, c.opening, c.rest, c.every);
    std::this_thread::sleep_for(2s);  // every seat taken, the ten left over knocking
    auto upload = std::async(std::launch::async, [&] { return uploadSteadily(c.port, "/upload"); });
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(newClientAsks(c.port, 5s, c.target), 200) << tail(server_->log());
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(upload.get(), 404) << "the flowing upload lost its seat";
    EXPECT_GT(crowd.reconnects(), 0u);
  }
  EXPECT_FALSE(messages(*server_, "closed slow connection to make room").empty()) << server_->log();
  auto made = messages(*server_, "closed slow connection to make room");
  EXPECT_EQ(logFields(made.front())["limit"], "connections");
  EXPECT_EQ(logFields(made.front())["level"], "warning");
}

// A request sent on an idle connection just as a new client needs its seat is answered,
// never dropped: a cap of one, a seated client that sends its next request, and at once a
// new client knocks. The request's bytes are in the server's socket before the new client
// connects, so whenever the seat is chosen, the request is already there. Many times
// over, since the moment of the choice cannot be set from outside.
TEST_F(LimitsTest, RequestArrivingAsItsSeatIsChosenIsAnswered) {
  start({{"MAX_CONNECTIONS", "1"}});
  int dropped = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto seated = std::make_unique<Peer>(port_);
    ASSERT_TRUE(seated->send(get("/backup/list")));
    ASSERT_EQ(seated->answer(), 200) << attempt;  // seated, and idle now
    ASSERT_TRUE(seated->send(get("/backup/list")));
    Peer newcomer(port_);
    ASSERT_TRUE(newcomer.send(get("/backup/list", "Connection: close\r\n")));
    if (seated->answer(5s) != 200) ++dropped;
    seated.reset();  // gives the seat up
    ASSERT_EQ(newcomer.answer(), 200) << attempt;
  }
  EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace skiff::frame::test
