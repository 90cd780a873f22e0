// The HTTP server's limits as a hostile or careless client meets them: connections that
// send slowly, read slowly or sit idle are closed at their limits with a line naming the
// client; idle crowds and a short descriptor supply leave a new client answered.

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stop_token>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client on a bare socket, so that it can send a byte at a time, stop reading, or do
// nothing at all, two thousand times over.
class Peer {
 public:
  explicit Peer(unsigned short port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The client's address as the server writes it.
  std::string client() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends without waiting; how much the socket took.
  std::size_t sendSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Whether the server closed (or reset) the connection within `limit`. Reads nothing, so
  // answers left unread stay unread.
  bool closedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    int ms = static_cast<int>(limit.count());
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  bool closed() { return closedWithin(0ms); }

  // The status of the next answer, read within `limit`; nothing when none came whole.
  std::optional<int> answer(std::chrono::milliseconds limit = 15s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = in_.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= end + 4 + length) {
          int status = std::stoi(in_.substr(9, 3));
          lastHead_ = in_.substr(0, end + 4);
          in_.erase(0, end + 4 + length);
          return status;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The status line and headers of the answer answer() read last.
  const std::string& lastHead() const { return lastHead_; }

 private:
  int fd_;
  std::string in_, lastHead_;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: skiff\r\n" + extra + "\r\n";
}

// A new client's GET /backup/list (or `target`) on a connection of its own.
std::optional<int> newClientAsks(unsigned short port, std::chrono::milliseconds limit = 15s,
                                 const std::string& target = "/backup/list") {
  try {
    Peer p(port);
    if (!p.send(get(target, "Connection: close\r\n"))) return std::nullopt;
    return p.answer(limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void raiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2500u) << "the test needs descriptors for its 2 000 clients";
}

// The lines of `log` that hold the message and (when given) the client's address.
std::vector<std::string> messages(const Skiffd& s, std::string_view msg, const std::string& client = "") {
  std::vector<std::string> found;
  for (auto& line : splitLines(s.log())) {
    auto fields = logFields(line);
    if (fields["msg"] == msg && (client.empty() || fields["client"] == client)) found.push_back(line);
  }
  return found;
}

// The last few lines of a long log.
std::string tail(const std::string& log, std::size_t bytes = 3000) {
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

bool waitForLine(const Skiffd& s, std::string_view msg, const std::string& client, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (messages(s, msg, client).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LimitsTest : public testing::Test {
 protected:
  void start(std::map<std::string, std::string> settings, std::optional<rlim_t> descriptorLimit = std::nullopt) {
    port_ = freePort();
    auto env = skiffdEnv(conf_, dest_, port_);
    env.merge(settings);
    server_ = std::make_unique<Skiffd>(env, false, descriptorLimit);
    ASSERT_TRUE(server_->waitFor("starting server on port")) << server_->log();
    ASSERT_TRUE(server_->waitListening(port_)) << server_->log();
  }

  TempDir conf_, dest_;
  unsigned short port_ = 0;
  std::unique_ptr<Skiffd> server_;
};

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
  EXPECT_EQ(logFields(made.front())["client"], crowd.front()->client());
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
