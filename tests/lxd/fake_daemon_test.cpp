// A daemon that stops talking, hangs up in the middle of a body, or redirects. The real daemon
// cannot be made to do any of these on demand, so a fake one on a Unix socket stands in for it.

#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "lab_server.hpp"
#include "lxd/paced_body.hpp"

namespace skiff::lxd::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::local::stream_protocol;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Answers GET /1.0 properly; a file whose path holds "stall" gets half its body and then
// silence; one whose path holds "cut" gets half its body and a hang-up; one whose path holds
// "flaky" gets a 500 the first two times it is asked for, then its body ("broken": always the
// 500); one whose path holds
// "gone" gets a 404; "moved" redirects to "/landed", which tells whether the redirected request
// kept its headers; a DELETE succeeds;
// a state change starts an operation the way a cluster member words it, found again only with
// its project; anything else gets silence.
class FakeDaemon {
 public:
  FakeDaemon()
      : path_("/tmp/" + skiff::test::uniqueName("skiff-fake-lxd-") + ".socket"),
        acceptor_(ioc_, (::unlink(path_.c_str()), stream_protocol::endpoint(path_))) {
    asio::co_spawn(ioc_, acceptLoop(this), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeDaemon() {
    ioc_.stop();
    thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // How often a target has been asked for, counting this time.
  int count(const std::string& target) {
    std::lock_guard lock(mutex_);
    return asked_[target]++;
  }
  int asked(const std::string& target) {
    std::lock_guard lock(mutex_);
    return asked_[target];
  }

 private:
  static awaitable<void> answer(FakeDaemon* fake, std::shared_ptr<stream_protocol::socket> socket) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [rec, read] = co_await http::async_read_header(*socket, buffer, parser, tuple);
    if (rec) co_return;
    const std::string target(parser.get().target());
    const int askedBefore = fake->count(target);
    std::string reply;
    auto withBody = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    bool hangUp = true;
    if (target == "/1.0" || parser.get().method() == http::verb::delete_) {
      reply = withBody(R"({"type":"sync","status_code":200,"metadata":{"api_extensions":[]}})");
    } else if (target == "/1.0/containers/c/state") {
      reply = withBody(R"({"type":"async","status_code":100,"operation":"/1.0/operations/op-1?project=default",)"
                       R"("metadata":{"id":"op-1","status_code":103}})");
    } else if (target == "/1.0/operations/op-1/wait?timeout=30&project=default") {
      reply = withBody(R"({"type":"sync","status_code":200,"metadata":{"id":"op-1","status_code":200,"err":""}})");
    } else if ((target.find("flaky") != std::string::npos && askedBefore < 2) ||
               target.find("broken") != std::string::npos) {
      const std::string error =
          R"({"type":"error","error_code":500,"error":"dial unix /proc/self/fd/9/forkfile.sock: connect: no such file or directory"})";
      reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(error.size()) + "\r\n\r\n" + error;
    } else if (target.find("flaky") != std::string::npos) {
      reply = "HTTP/1.1 200 OK\r\nX-LXD-type: file\r\nX-LXD-mode: 0644\r\nContent-Length: 5\r\n\r\nthere";
    } else if (target.find("gone") != std::string::npos) {
      const std::string error = R"({"type":"error","error_code":404,"error":"Not Found"})";
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(error.size()) + "\r\n\r\n" + error;
    } else if (target.find("moved") != std::string::npos) {
      reply = "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://unix.socket/landed\r\nContent-Length: 0\r\n\r\n";
    } else if (target == "/landed") {
      reply = withBody(parser.get()[http::field::user_agent] == "LXD 2.17" ? "landed" : "headers lost");
    } else if (target == "/empty") {
      reply = withBody("");
    } else if (target.find("cut") != std::string::npos) {
      reply = "HTTP/1.1 200 OK\r\nX-LXD-type: file\r\nX-LXD-mode: 0644\r\nContent-Length: 10\r\n\r\n12345";
    } else {
      hangUp = false;
      if (target.find("stall") != std::string::npos)
        reply = "HTTP/1.1 200 OK\r\nX-LXD-type: file\r\nX-LXD-mode: 0644\r\nContent-Length: 10\r\n\r\n12345";
    }
    if (!reply.empty()) {
      auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(reply), tuple);
      if (wec) co_return;
    }
    if (hangUp) co_return;
    std::lock_guard lock(fake->mutex_);
    fake->silent_.push_back(socket);  // held open, and never another word
  }

  static awaitable<void> acceptLoop(FakeDaemon* fake) {
    for (;;) {
      auto [ec, socket] = co_await fake->acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(fake->ioc_, answer(fake, std::make_shared<stream_protocol::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  std::string path_;
  asio::io_context ioc_;
  stream_protocol::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<stream_protocol::socket>> silent_;
  std::map<std::string, int> asked_;
};

class FakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionArgs args;
    args.unixSocket = fake_.path();
    args.idleLimitSeconds = 1;
    server_ = connectOrFail(args);
    ASSERT_TRUE(server_);
  }
  FakeDaemon fake_;
  std::shared_ptr<Server> server_;
};

TEST_F(FakePeer, SilenceFailsARequestInsteadOfHangingIt) {
  auto listing = run(server_->getContainers());
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.failure().text.find("timeout"), std::string::npos) << listing.failure().text;
}

// The file as a big one is read: the body taken by a blocking reader on this thread, while the
// io_context its connection came from is still there. `interruptAfter`: another thread
// interrupts the read that long after it began.
FileRead readPaced(std::shared_ptr<Server> server, std::string path,
                   std::optional<std::chrono::milliseconds> interruptAfter = std::nullopt) {
  FileRead outcome;
  boost::asio::io_context ioc;
  auto file = runBlocking(ioc, server->getContainerFile("c", std::move(path)));
  if (!file) {
    outcome.got = file.failure();
    return outcome;
  }
  outcome.got = Result<void>{};
  PacedBody* body = file->body.paced();
  if (!body) {
    outcome.got = fail("no paced body");
    return outcome;
  }
  std::thread interrupter;
  if (interruptAfter)
    interrupter = std::thread([body, after = *interruptAfter] {
      std::this_thread::sleep_for(after);
      body->interrupt();
    });
  std::vector<char> buffer(1024);
  outcome.read = Result<void>{};
  for (;;) {
    auto n = body->read(boost::asio::buffer(buffer));
    if (!n) {
      outcome.read = n.failure();
      break;
    }
    if (*n == 0) break;
    outcome.content.append(buffer.data(), *n);
  }
  if (interrupter.joinable()) interrupter.join();
  return outcome;
}

// Either way a body is read (by the reactor, or by a blocking reader of its own), a daemon
// that falls silent fails it at the idle limit and one that hangs up fails it at once, with the
// same texts, and what came before is kept.
TEST_F(FakePeer, ABodyCutShortIsAFailureNeverAnEnd) {
  struct Case {
    const char* path;
    const char* failure;
  };
  for (bool paced : {false, true}) {
    for (const Case& c : {Case{"/stall", "timeout"}, Case{"/cut", "the daemon closed the connection early"}}) {
      auto outcome = paced ? readPaced(server_, c.path) : run(readContainerFile(server_, "c", c.path, 1024));
      SCOPED_TRACE(std::string(c.path) + (paced ? " paced" : " by the reactor"));
      ASSERT_TRUE(outcome.got) << outcome.got.failure().text;
      EXPECT_EQ(outcome.content, "12345");
      ASSERT_FALSE(outcome.read) << "ended as if whole";
      EXPECT_NE(outcome.read.failure().text.find(c.failure), std::string::npos) << outcome.read.failure().text;
    }
  }
}

// A cancelled job's big file: the blocking read waiting on a silent daemon ends when it is
// interrupted, not at the idle limit.
TEST_F(FakePeer, AnInterruptEndsABlockingReadOfASilentDaemon) {
  auto outcome = readPaced(server_, "/stall", std::chrono::milliseconds(100));
  ASSERT_TRUE(outcome.got) << outcome.got.failure().text;
  EXPECT_EQ(outcome.content, "12345");
  ASSERT_FALSE(outcome.read);
  EXPECT_EQ(outcome.read.failure().text, "reading the response body: the read was interrupted");
}

awaitable<Result<Operation>> startAndWait(std::shared_ptr<Server> server) {
  ContainerStatePut put;
  put.action = "start";
  auto started = co_await server->updateContainerState("c", std::move(put));
  co_return co_await runAndWait(server, std::move(started));
}

// The lab's single daemon gives operation URLs without a query: the fake one shows a cluster's.
TEST_F(FakePeer, AnOperationIsWaitedForInTheProjectItsUrlNamed) {
  auto finished = run(startAndWait(server_));
  ASSERT_TRUE(finished) << finished.failure().text;
  EXPECT_EQ(finished->id, "op-1");
  EXPECT_EQ(finished->query, "project=default");
}

// The lab daemon never redirects: the fake one shows that a redirect is followed with the
// request's own headers.
TEST_F(FakePeer, RedirectIsFollowedWithTheSameHeaders) {
  auto read = run(readContainerFile(server_, "c", "/moved", 1024));
  ASSERT_TRUE(read.got) << read.got.failure().text;
  EXPECT_EQ(read.content, "landed");
}

// The lab daemon fails a file GET only now and then, under heavy load: the fake one fails on
// demand. A 5xx is tried again and the file then read; a 404 is final at once.
TEST_F(FakePeer, AFileGetIsTriedAgainAfterA5xxButNotAfterA404) {
  auto flaky = run(readContainerFile(server_, "c", "/flaky", 1024));
  ASSERT_TRUE(flaky.got) << flaky.got.failure().text;
  ASSERT_TRUE(flaky.read) << flaky.read.failure().text;
  EXPECT_EQ(flaky.content, "there");
  EXPECT_EQ(fake_.asked("/1.0/containers/c/files?path=%2Fflaky"), 3);

  auto gone = run(readContainerFile(server_, "c", "/gone", 1024));
  ASSERT_FALSE(gone.got);
  EXPECT_EQ(gone.got.failure().text, "Not Found");
  EXPECT_EQ(fake_.asked("/1.0/containers/c/files?path=%2Fgone"), 1);
}

// A daemon that keeps failing: the daemon's own text once the tries are spent.
TEST_F(FakePeer, AFileGetThatKeepsFailingEndsWithTheDaemonsText) {
  auto broken = run(readContainerFile(server_, "c", "/broken", 1024));
  ASSERT_FALSE(broken.got);
  EXPECT_EQ(broken.got.failure().text, "dial unix /proc/self/fd/9/forkfile.sock: connect: no such file or directory");
  EXPECT_EQ(fake_.asked("/1.0/containers/c/files?path=%2Fbroken"), 4);
}

}  // namespace
}  // namespace skiff::lxd::test
