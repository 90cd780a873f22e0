// Connecting over HTTPS: failures of the TLS material and of the address, and the proxy path.

#include <mutex>
#include <thread>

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

#include "../support/connect_proxy.hpp"
#include "lab_server.hpp"

namespace skiff::lxd::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

// A fresh EC key in PEM form on each call. It parses like any other key, so the connection fails
// on its pairing with the lab's certificate and not on its format.
std::string otherKey() {
  return skiff::test::shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null");
}

struct ConnectFailure {
  const char* name;
  void (*spoil)(ConnectionArgs&);
  const char* expected;  // the whole text, or its end when endsWith
  bool endsWith;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ConnectFailure& failure, std::ostream* os) { *os << failure.name; }

class ConnectFails : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(ConnectFails, WithItsText) {
  // The arguments start out as the lab's own and a case changes a single field, so the failure can
  // be put down to that field.
  ConnectionArgs args = labArgs(Via::https);
  GetParam().spoil(args);
  auto server = run(Server::connect(args));
  ASSERT_FALSE(server);
  const std::string& text = server.failure().text;
  const std::string expected = GetParam().expected;
  // The size comparison comes first in the condition: with a text shorter than the expected one
  // the unsigned subtraction would wrap round and `compare` would throw.
  if (GetParam().endsWith)
    EXPECT_TRUE(text.size() >= expected.size() && text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
        << text;
  else
    EXPECT_EQ(text, expected);
}

// The names end up in the test names, as in Https/ConnectFails.WithItsText/NoClientKey, so they
// must be unique and hold only letters, digits and underscores.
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

TEST(ConnectThroughProxy, EveryRequestTunnelsToTheDaemon) {
  // The lab has no proxy at hand: a fake one on loopback stands in.
  skiff::test::ConnectProxy proxy;
  ConnectionArgs args = labArgs(Via::https);
  args.proxy = proxy.address();
  auto server = run(Server::connect(args));
  ASSERT_TRUE(server) << server.failure().text;
  auto listing = run((*server)->getContainers());
  ASSERT_TRUE(listing) << listing.failure().text;
  const std::string daemon = skiff::test::lxdHttpsAddress();
  // Connecting takes one tunnel and the listing another. Equality pins the count as well: a
  // request that went round the proxy would leave an entry missing.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{daemon, daemon}));
}

}  // namespace
}  // namespace skiff::lxd::test
