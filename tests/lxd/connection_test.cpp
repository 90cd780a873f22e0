/*
 * Checks how the default remote of a configuration becomes the arguments for a connection, or a
 * failure text. Each test builds a Config in memory, with a temporary folder as its configDir to
 * hold the certificate files, and passes it to connectionArgs. Environment variables count as
 * input too, so a ScopedEnv has to be in place before the call. No daemon is needed, since the
 * tests compare only the returned fields.
 */
#include "lxd/connection.hpp"

#include <gtest/gtest.h>

#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::lxd {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The remote is made the default as well, because connectionArgs is given no name to look up. The
// name also selects the pinned certificate: "lab" leads to servercerts/lab.crt under dir.
Config configWith(const std::string& dir, const std::string& addr, const std::string& name = "lab") {
  Config conf;
  conf.defaultRemote = name;
  conf.remotes[name] = Remote{addr, false, ""};
  conf.configDir = dir;
  conf.userAgent = "LXD 2.17";
  return conf;
}

TEST(ConnectionArgs, UnixAddressesNameTheSocket) {
  TempDir tmp;
  struct Case {
    const char* addr;
    std::optional<std::string> lxdDir;
    const char* socket;
  };
  // A path in the address wins over LXD_DIR; without one, the socket is unix.socket in LXD_DIR. An
  // unset and an empty LXD_DIR both lead to /var/lib/lxd.
  const Case cases[] = {
      {"unix://", std::nullopt, "/var/lib/lxd/unix.socket"},
      {"unix://", "", "/var/lib/lxd/unix.socket"},
      {"unix:", "/srv/lxd", "/srv/lxd/unix.socket"},
      {"unix:///run/lxd/socket", "/srv/lxd", "/run/lxd/socket"},
      {"unix:/run/lxd/socket", std::nullopt, "/run/lxd/socket"},
  };
  for (const auto& c : cases) {
    // HTTPS_PROXY is set in every case to show that a Unix socket address leaves the proxy field
    // empty.
    ScopedEnv env({{"LXD_DIR", c.lxdDir}, {"HTTPS_PROXY", "proxy.example:3128"}});
    auto args = connectionArgs(configWith(tmp.path(), c.addr));
    ASSERT_TRUE(args) << c.addr << ": " << args.failure().text;
    EXPECT_EQ(args->unixSocket, c.socket) << c.addr;
    EXPECT_EQ(args->httpsHost, "");
    EXPECT_EQ(args->proxy, "");
    EXPECT_EQ(args->userAgent, "LXD 2.17");
  }
}

TEST(ConnectionArgs, HttpsAddressesCarryTheTlsMaterialAndTheProxy) {
  TempDir tmp;
  // Each file has its own text, so two fields swapped by mistake would show. The texts are not
  // real certificates: connectionArgs hands them on without parsing them.
  writeFile(tmp / "client.crt", "CERT");
  writeFile(tmp / "client.key", "KEY");
  writeFile(tmp / "client.ca", "CA");
  writeFile(tmp / "servercerts/lab.crt", "PINNED");
  writeFile(tmp / "servercerts/other.crt", "NOT THIS ONE");
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
    const char* proxy;
  };
  const Case cases[] = {
      {"https://lxd.example:9443", "lxd.example", "9443", "proxy.example:3128"},
      {"https://lxd.example", "lxd.example", "8443", "proxy.example:3128"},
      {"https://[fd00::1]:9443", "fd00::1", "9443", "proxy.example:3128"},
      {"https://[fd00::1]", "fd00::1", "8443", "proxy.example:3128"},
      // Only brackets set a port off an IPv6 address.
      {"https://fd00::1", "fd00::1", "8443", "proxy.example:3128"},
      {"https://127.0.0.1:8443", "127.0.0.1", "8443", ""},
      {"https://nope.example:8443", "nope.example", "8443", ""},
  };
  ScopedEnv env({{"HTTPS_PROXY", "http://proxy.example:3128"}, {"NO_PROXY", "nope.example"}});
  for (const auto& c : cases) {
    auto args = connectionArgs(configWith(tmp.path(), c.addr));
    ASSERT_TRUE(args) << c.addr << ": " << args.failure().text;
    EXPECT_EQ(args->unixSocket, "") << c.addr;
    EXPECT_EQ(args->httpsHost, c.host) << c.addr;
    EXPECT_EQ(args->httpsPort, c.port) << c.addr;
    EXPECT_EQ(args->proxy, c.proxy) << c.addr;
    EXPECT_EQ(args->tls.clientCert, "CERT");
    EXPECT_EQ(args->tls.clientKey, "KEY");
    EXPECT_EQ(args->tls.clientCA, "CA");
    EXPECT_EQ(args->tls.serverCert, "PINNED");
  }
}

TEST(ConnectionArgs, OptionalFilesMayBeAbsentButNotUnreadable) {
  TempDir tmp;
  writeFile(tmp / "client.crt", "CERT");
  writeFile(tmp / "client.key", "KEY");
  auto args = connectionArgs(configWith(tmp.path(), "https://lxd.example"));
  ASSERT_TRUE(args) << args.failure().text;
  EXPECT_EQ(args->tls.clientCA, "");
  EXPECT_EQ(args->tls.serverCert, "");

  // A folder where the pinned certificate should be: there, but unreadable.
  std::filesystem::create_directories(tmp / "servercerts/lab.crt");
  // If every read error were taken for an absent file, the pinned certificate would be dropped
  // silently. The failure therefore names the path and gives the system's reason.
  auto failed = connectionArgs(configWith(tmp.path(), "https://lxd.example"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.failure().text, "read " + (tmp / "servercerts/lab.crt") + ": Is a directory");
}

TEST(ConnectionArgs, RefusesRemotesItCannotUse) {
  // This folder holds a key but no certificate, which is all the last case needs. The public and
  // simplestreams cases use it too, so their text also shows that the kind of remote is checked
  // before the TLS files.
  TempDir withKey;
  writeFile(withKey / "client.key", "KEY");
  struct Case {
    const char* name;
    Config conf;
    const char* failure;
  };
  Config publicRemote = configWith(withKey.path(), "https://lxd.example");
  publicRemote.remotes["lab"].isPublic = true;
  Config imageServer = configWith(withKey.path(), "https://lxd.example");
  imageServer.remotes["lab"].protocol = "simplestreams";
  // The table still holds "lab"; only the default points to a name that is not there.
  Config missing = configWith(withKey.path(), "unix://");
  missing.defaultRemote = "gone";
  const Case cases[] = {
      {"not in the table", missing, "The remote \"gone\" doesn't exist"},
      {"public", publicRemote, "The remote isn't a private LXD server"},
      {"simplestreams", imageServer, "The remote isn't a private LXD server"},
      {"key without certificate", configWith(withKey.path(), "https://lxd.example"),
       "Missing TLS client certificate and key"},
  };
  for (const auto& c : cases) {
    auto args = connectionArgs(c.conf);
    ASSERT_FALSE(args) << c.name;
    EXPECT_EQ(args.failure().text, c.failure) << c.name;
  }
}

}  // namespace
}  // namespace skiff::lxd
