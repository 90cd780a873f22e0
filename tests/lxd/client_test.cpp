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

#include "../support/connect_proxy.hpp"
#include "../support/lab.hpp"
#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"
#include "lxd/connection.hpp"

namespace skiff::lxd {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

void useLabRemoteOverHttps(const TempDir& conf) {
  writeFile(conf / "config.yml", "default-remote: lab\nremotes:\n  lab:\n    addr: https://" +
                                     skiff::test::lxdHttpsAddress() + "\n    public: false\n");
  writeFile(conf / "client.crt", test::readFile(skiff::test::labDir() + "/client.crt"));
  writeFile(conf / "client.key", test::readFile(skiff::test::labDir() + "/client.key"));
  writeFile(conf / "servercerts/lab.crt", test::readFile(skiff::test::labDir() + "/server.crt"));
}

// Both ways to the daemon reach the same server and its containers.
TEST(ConnectClient, ConnectsToTheRealDaemon) {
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
    ScopedEnv env({{"LXD_CONF", conf.path()}, {"LXD_DIR", skiff::test::lxdDir()}, {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt}});
    auto connected = connectClient();
    ASSERT_TRUE(connected) << connected.failure().message << ": " << connected.failure().cause.text;
    Client& client = connected.value();
    EXPECT_EQ(client.version, "5.0.2");
    EXPECT_EQ(client.config.configDir, conf.path());
    EXPECT_TRUE(client.copyArgs().containerOnly);

    auto containers = runBlocking(client.server->getContainers());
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

TEST(ConnectClient, ReachesAnHttpsRemoteThroughTheProxy) {
  // The lab has no proxy: a fake one stands in, tunnelling every CONNECT to the daemon's
  // HTTPS address whatever the target, and recording the targets.
  skiff::test::ConnectProxy proxy(skiff::test::lxdHttpsAddress());
  TempDir conf;
  useLabRemoteOverHttps(conf);
  // A name that only the proxy's side knows: a direct connection would fail to resolve it.
  writeFile(conf / "config.yml", "default-remote: lab\nremotes:\n  lab: {addr: \"https://lxd.invalid:8443\"}\n");
  {
    ScopedEnv env({{"LXD_CONF", conf.path()}, {"HTTPS_PROXY", "http://" + proxy.address()}, {"https_proxy", std::nullopt},
                   {"NO_PROXY", "other.example"}, {"no_proxy", std::nullopt}});
    auto client = connectClient();
    ASSERT_TRUE(client) << client.failure().message << ": " << client.failure().cause.text;
    EXPECT_EQ(client->version, "5.0.2");
    auto containers = runBlocking(client->server->getContainers());
    ASSERT_TRUE(containers) << containers.failure().text;
    EXPECT_EQ(containers->count("skiff-demo"), 1u);
  }
  auto targets = proxy.targets();
  EXPECT_GE(targets.size(), 3u);  // two server reads and the listing, a connection each
  for (const auto& target : targets) EXPECT_EQ(target, "lxd.invalid:8443");
}

}  // namespace
}  // namespace skiff::lxd
