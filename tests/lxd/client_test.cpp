#include "lxd/client.hpp"

#include <sys/socket.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "../support/lab.hpp"
#include "lxd/connection.hpp"
#include "scratch.hpp"

namespace skiff::lxd {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

void useLabRemoteOverHttps(const TempDir& conf) {
  writeFile(conf / "config.yml", "default-remote: lab\nremotes:\n  lab:\n    addr: https://127.0.0.1:8443\n    public: false\n");
  writeFile(conf / "client.crt", test::readFile(skiff::test::labDir() + "/client.crt"));
  writeFile(conf / "client.key", test::readFile(skiff::test::labDir() + "/client.key"));
  writeFile(conf / "servercerts/lab.crt", test::readFile(skiff::test::labDir() + "/server.crt"));
}

// Both ways to the daemon reach the same server and its containers.
TEST(InitClient, ConnectsToTheRealDaemon) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
  };
  const Case cases[] = {
      {"built-in local remote over the Unix socket", [](const TempDir&) {}},
      {"lab remote over HTTPS with a pinned certificate", useLabRemoteOverHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir conf;
    c.prepare(conf);
    ScopedEnv env({{"LXD_CONF", conf.path()}, {"LXD_DIR", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt}});
    Client client = InitClient();
    EXPECT_EQ(client.version, "5.0.2");
    EXPECT_EQ(client.conf.configDir, conf.path());
    EXPECT_TRUE(client.GetContainerCopyArgs().containerOnly);

    auto containers = runBlocking(client.GetContainers());
    ASSERT_TRUE(containers) << containers.failure().text;
    auto demo = containers->find("skiff-demo");
    ASSERT_NE(demo, containers->end());
    // The whole record as the daemon lists it, filed under its own name.
    EXPECT_EQ(demo->second.at("name").as_string(), "skiff-demo");
    EXPECT_TRUE(demo->second.contains("config"));
    EXPECT_TRUE(demo->second.contains("devices"));
    EXPECT_EQ(demo->second.at("status").as_string(), "Running");
    for (const auto& [name, record] : *containers) EXPECT_EQ(record.at("name").as_string(), name);
  }
}

// The lab has no proxy, so this stands in for one: it answers CONNECT, tunnels every
// connection to the daemon's HTTPS address whatever the target, and records the targets.
class TunnelProxy {
 public:
  TunnelProxy() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptThread_ = std::thread(&TunnelProxy::acceptAll, this);
  }
  ~TunnelProxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    for (auto& tunnel : tunnels_) tunnel.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptAll() {
    for (;;) {
      boost::system::error_code ec;
      Socket client(ioc_);
      acceptor_.accept(client, ec);
      if (ec) return;
      tunnels_.emplace_back(&TunnelProxy::tunnel, this, std::move(client));
    }
  }

  static void pipe(Socket& from, Socket& to) {
    char buffer[16384];
    boost::system::error_code ec;
    for (;;) {
      auto n = from.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(buffer, n), ec);
      if (ec) break;
    }
    to.shutdown(Socket::shutdown_send, ec);
  }

  void tunnel(Socket client) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::read_header(client, buffer, parser, ec);
    if (ec || parser.get().method() != http::verb::connect) return;
    {
      std::lock_guard lock(mutex_);
      targets_.emplace_back(parser.get().target());
    }
    Socket daemon(ioc_);
    daemon.connect({boost::asio::ip::make_address("127.0.0.1"), 8443}, ec);
    if (ec) return;
    http::response<http::empty_body> established{http::status::ok, 11};
    http::write(client, established, ec);
    if (ec) return;
    boost::asio::write(daemon, buffer.data(), ec);
    std::thread back(&TunnelProxy::pipe, std::ref(daemon), std::ref(client));
    pipe(client, daemon);
    back.join();
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::vector<std::thread> tunnels_;  // only the accepting thread adds, joined after it ends
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST(InitClient, ReachesAnHttpsRemoteThroughTheProxy) {
  TunnelProxy proxy;
  TempDir conf;
  useLabRemoteOverHttps(conf);
  // A name that only the proxy's side knows: a direct connection would fail to resolve it.
  writeFile(conf / "config.yml", "default-remote: lab\nremotes:\n  lab: {addr: \"https://lxd.invalid:8443\"}\n");
  {
    ScopedEnv env({{"LXD_CONF", conf.path()}, {"HTTPS_PROXY", "http://" + proxy.address()}, {"https_proxy", std::nullopt},
                   {"NO_PROXY", "other.example"}, {"no_proxy", std::nullopt}});
    Client client = InitClient();
    EXPECT_EQ(client.version, "5.0.2");
    auto containers = runBlocking(client.GetContainers());
    ASSERT_TRUE(containers) << containers.failure().text;
    EXPECT_EQ(containers->count("skiff-demo"), 1u);
  }
  auto targets = proxy.targets();
  EXPECT_GE(targets.size(), 3u);  // two server reads and the listing, a connection each
  for (const auto& target : targets) EXPECT_EQ(target, "lxd.invalid:8443");
}

}  // namespace
}  // namespace skiff::lxd
