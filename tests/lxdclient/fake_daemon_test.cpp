// A daemon that stops talking, hangs up in the middle of a body, or redirects. The real daemon
// cannot be made to do any of these on demand, so a fake one on a Unix socket stands in for it.

#include <unistd.h>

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

namespace skiff::lxdclient::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::local::stream_protocol;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Answers GET /1.0 properly; a file whose path holds "stall" gets half its body and then
// silence; one whose path holds "cut" gets half its body and a hang-up; "/moved" redirects to
// "/landed", which tells whether the redirected request kept its headers; a DELETE succeeds;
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

 private:
  static awaitable<void> answer(FakeDaemon* fake, std::shared_ptr<stream_protocol::socket> socket) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [rec, read] = co_await http::async_read_header(*socket, buffer, parser, tuple);
    if (rec) co_return;
    const std::string target(parser.get().target());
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
    } else if (target == "/moved") {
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
};

struct BodyRead {
  Result<void> got = fail("not run");
  std::string content;
  Result<void> end = fail("not run");
};

awaitable<BodyRead> readFile(std::shared_ptr<Server> server, std::string path) {
  BodyRead outcome;
  auto file = co_await server->getContainerFile("c", std::move(path));
  if (!file) {
    outcome.got = file.failure();
    co_return outcome;
  }
  outcome.got = Result<void>{};
  std::vector<char> buffer(1024);
  for (;;) {
    auto n = co_await file->body.readSome(boost::asio::buffer(buffer));
    if (!n) {
      outcome.end = n.failure();
      co_return outcome;
    }
    if (*n == 0) break;
    outcome.content.append(buffer.data(), *n);
  }
  outcome.end = Result<void>{};
  co_return outcome;
}

awaitable<std::pair<Result<void>, std::string>> readOutput(std::shared_ptr<Server> server, Operation finished) {
  std::string out;
  Sink sink = [&out](std::string_view chunk) { out.append(chunk); };
  Sink ignore;
  auto read = co_await server->readExecOutput(finished, std::move(sink), std::move(ignore));
  co_return std::pair<Result<void>, std::string>(std::move(read), std::move(out));
}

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

TEST_F(FakePeer, ABodyCutShortIsAFailureNeverAnEnd) {
  struct Case {
    const char* path;
    const char* failure;
  };
  for (const Case& c : {Case{"/stall", "timeout"}, Case{"/cut", "the daemon closed the connection early"}}) {
    auto outcome = run(readFile(server_, c.path));
    ASSERT_TRUE(outcome.got) << c.path << ": " << outcome.got.failure().text;
    EXPECT_EQ(outcome.content, "12345") << c.path;
    ASSERT_FALSE(outcome.end) << c.path << " ended as if whole";
    EXPECT_NE(outcome.end.failure().text.find(c.failure), std::string::npos) << outcome.end.failure().text;
  }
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
  Operation finished{"op", boost::json::object{{"metadata", {{"output", {{"1", "/moved"}, {"2", "/empty"}}}}}}};
  auto read = run(readOutput(server_, finished));
  ASSERT_TRUE(read.first) << read.first.failure().text;
  EXPECT_EQ(read.second, "landed");
}

}  // namespace
}  // namespace skiff::lxdclient::test
