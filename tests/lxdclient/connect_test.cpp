// Connecting over HTTPS: failures of the TLS material and of the address, and the proxy path.

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "lab_server.hpp"

namespace skiff::lxdclient::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
// With as_tuple a failed operation gives its error code as the first element of the awaited tuple
// instead of throwing, so the proxy's coroutines below test that code after each co_await.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The key is well formed but newly generated, so it cannot pair with the lab's client certificate.
std::string otherKey() {
  return skiff::test::shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null");
}

struct ConnectFailure {
  const char* name;
  // Changes one thing in otherwise working lab arguments. It is a plain function pointer, so the
  // lambdas in the table cannot capture, and otherKey() runs only when its case does.
  void (*spoil)(ConnectionArgs&);
  const char* expected;  // the whole text, or its end when endsWith
  bool endsWith;
};

class ConnectFails : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(ConnectFails, WithItsText) {
  ConnectionArgs args = labArgs(Via::https);
  GetParam().spoil(args);
  auto server = run(Server::connect(args));
  ASSERT_FALSE(server);
  const std::string& text = server.failure().text;
  const std::string expected = GetParam().expected;
  // The size is compared first because it is unsigned: for a text shorter than the expected ending
  // the subtraction would wrap round and compare would throw.
  if (GetParam().endsWith)
    EXPECT_TRUE(text.size() >= expected.size() && text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
        << text;
  else
    EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Https, ConnectFails,
    ::testing::Values(
        // OpenSSL's own words for a key that belongs to another certificate.
        ConnectFailure{"KeyOfAnotherCertificate", [](ConnectionArgs& a) { a.tls.clientKey = otherKey(); },
                       "key values mismatch (x509 certificate routines)", false},
        ConnectFailure{"NoClientKey", [](ConnectionArgs& a) { a.tls.clientKey.clear(); },
                       "Missing TLS client certificate and key", false},
        ConnectFailure{"PinnedCertificateNotPem", [](ConnectionArgs& a) { a.tls.serverCert = "not a certificate\n"; },
                       "Invalid remote certificate", false},
        ConnectFailure{"NothingListens", [](ConnectionArgs& a) { a.httpsPort = "1"; },
                       "Unable to connect to: 127.0.0.1:1", true},
        ConnectFailure{"ProxyNotListening", [](ConnectionArgs& a) { a.proxy = "127.0.0.1:1"; },
                       "Unable to connect to: 127.0.0.1:1", true},
        // The peer is verified: pinning some other certificate must not let the daemon's through.
        ConnectFailure{"PinnedCertificateIsNotTheDaemons",
                       [](ConnectionArgs& a) { a.tls.serverCert = a.tls.clientCert; },
                       "TLS handshake: certificate verify failed (SSL routines)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A small HTTP CONNECT proxy on loopback. The lab has no real proxy at hand, so this fake one
// stands in; it only tunnels bytes, and records which targets it was asked for.
class ConnectProxy {
 public:
  // Port 0 lets the system pick a free port. The accept loop is spawned before the thread starts,
  // since run() returns at once when it has no work.
  ConnectProxy() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(this), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping does not wait for open tunnels. The join must come before the members go, because the
  // coroutines use them through a raw pointer.
  ~ConnectProxy() {
    ioc_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy made under the lock, as the test's thread asks while the proxy's thread may be
  // adding a target.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // Carries one direction only. Both pipes of a tunnel hold both sockets, so neither socket closes
  // until both directions have ended.
  static awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), tuple);
      if (rec) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), tuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Shuts only the sending side, which passes the end of the stream on while the opposite
    // direction can still finish.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // An early co_return drops the last reference to the client's socket, so a failed tunnel shows
  // as a closed connection, not as an HTTP error.
  static awaitable<void> tunnel(ConnectProxy* proxy, std::shared_ptr<tcp::socket> client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [rec, read] = co_await http::async_read_header(*client, buffer, parser, tuple);
    if (rec || parser.get().method() != http::verb::connect) co_return;
    std::string target(parser.get().target());
    {
      // The target is noted before connecting, so unreachable ones count too. The block frees the
      // mutex before the next suspension.
      std::lock_guard lock(proxy->mutex_);
      proxy->targets_.push_back(target);
    }
    auto colon = target.rfind(':');
    tcp::resolver resolver(client->get_executor());
    auto [resolveError, endpoints] = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), tuple);
    if (resolveError) co_return;
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    auto [cec, endpoint] = co_await asio::async_connect(*upstream, endpoints, tuple);
    if (cec) co_return;
    // This reply must be written before the pipes start, or the daemon's bytes could get ahead of
    // it.
    http::response<http::empty_body> established{http::status::ok, 11};
    auto [wec, written] = co_await http::async_write(*client, established, tuple);
    if (wec) co_return;
    asio::co_spawn(client->get_executor(), pipe(client, upstream), asio::detached);
    asio::co_spawn(client->get_executor(), pipe(upstream, client), asio::detached);
  }

  static awaitable<void> acceptLoop(ConnectProxy* proxy) {
    for (;;) {
      auto [ec, socket] = co_await proxy->acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(proxy->ioc_, tunnel(proxy, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  // Declared before the acceptor, which is built on it, and so destroyed after it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST(ConnectThroughProxy, EveryRequestTunnelsToTheDaemon) {
  ConnectProxy proxy;
  ConnectionArgs args = labArgs(Via::https);
  args.proxy = proxy.address();
  auto server = run(Server::connect(args));
  ASSERT_TRUE(server) << server.failure().text;
  auto listing = run((*server)->getContainers());
  ASSERT_TRUE(listing) << listing.failure().text;
  // The proxy notes one target per CONNECT, so two entries mean that connecting and listing each
  // opened a tunnel; a request that went round the proxy would be missing here.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"127.0.0.1:8443", "127.0.0.1:8443"}));
}

}  // namespace
}  // namespace skiff::lxdclient::test
