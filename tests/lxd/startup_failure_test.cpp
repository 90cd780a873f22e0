// Each start-up failure of the LXD client comes back as the message of the fatal line the
// service writes for it and the failure its "error" field names. The service writing that
// line and exiting is watched through skiffd in tests/frame/startup_test.cpp.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/lab.hpp"
#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"
#include "base/wire_texts.hpp"
#include "lxd/client.hpp"

namespace skiff::lxd {
namespace {

using test::TempDir;
using test::writeFile;

using Env = std::map<std::string, std::optional<std::string>>;

// Sets the client up with `env` laid over an environment without LXD_DIR and proxies (as a
// fresh service would have), and gives its failure; a client that connects fails the test.
SetupFailure setupFailure(Env env) {
  Env all{{"LXD_DIR", std::nullopt},     {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  for (auto& [name, value] : env) all[name] = value;
  test::ScopedEnv scoped(all);
  auto client = connectClient();
  if (client) {
    ADD_FAILURE() << "connected to a server of version " << client->version;
    return {"", {}};
  }
  return client.failure();
}

void copyLabClientCert(const TempDir& conf) {
  writeFile(conf / "client.crt", test::readFile(skiff::test::labDir() + "/client.crt"));
  writeFile(conf / "client.key", test::readFile(skiff::test::labDir() + "/client.key"));
}

TEST(StartupFailure, ConfigurationAndRemoteFaultsNameTheirStep) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no config.yml
    bool labClientCert;
    std::string pinned;  // servercerts/lab.crt when not empty
    const char* msg;
    const char* errorStart;
    const char* errorEnd;  // when empty, the whole text is errorStart
    bool foreignClientCert = false;  // the daemon's certificate beside the lab client key
  };
  const std::string labRemote =
      "default-remote: lab\nremotes:\n  lab: {addr: \"https://" + skiff::test::lxdHttpsAddress() + "\"}\n";
  const Case cases[] = {
      {"no default remote", "remotes: {}\n", false, "", "unable to get server", R"(The remote "" doesn't exist)", ""},
      {"unknown default remote", "default-remote: gone\n", false, "", "unable to get server",
       R"(The remote "gone" doesn't exist)", ""},
      {"image server as default", "default-remote: images\nremotes:\n  images: {addr: https://images.linuxcontainers.org, public: true, protocol: simplestreams}\n",
       false, "", "unable to get server", "The remote isn't a private LXD server", ""},
      {"ubuntu as default", "default-remote: ubuntu\n", false, "", "unable to get server",
       "The remote isn't a private LXD server", ""},
      {"https without certificate and key", labRemote.c_str(),
       false, "", "unable to get server", "Missing TLS client certificate and key", ""},
      {"pinned certificate not PEM", labRemote.c_str(), true,
       "this is no certificate\n", "unable to get server", "Invalid remote certificate", ""},
      {"certificate and key of different pairs", labRemote.c_str(),
       true, "", "unable to get server", "key values mismatch",
       "(x509 certificate routines)", true},
      {"nobody listening", "default-remote: lab\nremotes:\n  lab: {addr: \"https://127.0.0.1:1\"}\n", true, "",
       "unable to get server", "", "Unable to connect to: 127.0.0.1:1"},
      {"undecodable YAML", "remotes: [1, 2\n", false, "", "unable to load config", "Unable to decode the configuration: ",
       "end of sequence flow not found"},
      {"remote of the wrong form", "default-remote: lab\nremotes:\n  lab: {addr: \"https://x\", public: perhaps}\n", false,
       "", "unable to load config", "Unable to decode the configuration: ", "conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir conf;
    if (c.yaml) writeFile(conf / "config.yml", c.yaml);
    if (c.labClientCert) copyLabClientCert(conf);
    if (!c.pinned.empty()) writeFile(conf / "servercerts/lab.crt", c.pinned);
    if (c.foreignClientCert) writeFile(conf / "client.crt", test::readFile(skiff::test::labDir() + "/server.crt"));
    SetupFailure failure = setupFailure({{"LXD_CONF", conf.path()}});
    EXPECT_STREQ(failure.message, c.msg);
    const std::string& error = failure.cause.text;
    if (*c.errorEnd == '\0') {
      EXPECT_EQ(error, c.errorStart);
    } else {
      EXPECT_TRUE(error.starts_with(c.errorStart)) << error;
      EXPECT_TRUE(error.ends_with(c.errorEnd)) << error;
    }
  }
}

TEST(StartupFailure, UnreadableConfigurationFile) {
  {
    TempDir conf;
    std::filesystem::create_directories(conf / "config.yml");
    SetupFailure failure = setupFailure({{"LXD_CONF", conf.path()}});
    EXPECT_STREQ(failure.message, wire::unableToLoadConfig);
    EXPECT_EQ(failure.cause.text,
              "Unable to read the configuration file: read " + (conf / "config.yml") + ": Is a directory");
  }
  {
    // An endless file is refused, not read until memory runs out.
    TempDir conf;
    std::filesystem::create_symlink("/dev/zero", conf / "config.yml");
    SetupFailure failure = setupFailure({{"LXD_CONF", conf.path()}});
    EXPECT_STREQ(failure.message, wire::unableToLoadConfig);
    EXPECT_EQ(failure.cause.text,
              "Unable to read the configuration file: read " + (conf / "config.yml") + ": file too large");
  }
}

TEST(StartupFailure, NoSocketInLxdDir) {
  TempDir conf;
  SetupFailure failure = setupFailure({{"LXD_CONF", conf.path()}, {"LXD_DIR", conf / "nothing-here"}});
  EXPECT_STREQ(failure.message, wire::unableToGetServer);
  EXPECT_NE(failure.cause.text.find(conf / "nothing-here/unix.socket"), std::string::npos) << failure.cause.text;
}

TEST(StartupFailure, UnknownCurrentUser) {
  // Neither LXD_CONF nor HOME: the home folder must come from the user database, asked as a
  // user it does not know (in a forked copy, so this process keeps its own user).
  constexpr uid_t kNoSuchUser = 4242421;
  test::ScopedEnv env({{"LXD_CONF", std::nullopt}, {"HOME", std::nullopt}});
  int status = test::runForked([] {
    if (::setuid(kNoSuchUser) != 0) std::_Exit(3);
    auto client = connectClient();
    if (client) std::_Exit(4);
    if (std::string(client.failure().message) != wire::unableToGetUser) std::_Exit(5);
    if (client.failure().cause.text != "user: unknown userid 4242421") std::_Exit(6);
  });
  EXPECT_EQ(status, 0) << "3: no setuid, 4: connected, 5: another step, 6: another cause";
}

// The daemon cannot be made to answer the connection's first GET /1.0 and then fail the
// second one, so a stand-in on a Unix socket does exactly that.
void answerOnceThenHangUp(boost::asio::local::stream_protocol::acceptor& acceptor) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  for (int i = 0; i < 8; ++i) {
    auto socket = acceptor.accept(ec);
    if (ec) return;
    if (i > 0) continue;  // closed unanswered
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() =
        R"({"type":"sync","status":"Success","status_code":200,"metadata":{"api_extensions":[],"environment":{"server_version":"5.0.2"}}})";
    response.prepare_payload();
    http::write(socket, response, ec);
  }
}

TEST(StartupFailure, SecondServerReadFails) {
  TempDir conf;
  boost::asio::io_context ioc;
  boost::asio::local::stream_protocol::acceptor acceptor(ioc, {conf / "unix.socket"});
  std::thread standIn(answerOnceThenHangUp, std::ref(acceptor));
  SetupFailure failure = setupFailure({{"LXD_CONF", conf.path()}, {"LXD_DIR", conf.path()}});
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  acceptor.close();
  standIn.join();
  EXPECT_STREQ(failure.message, wire::unreadableEnvironment);
  EXPECT_NE(failure.cause.text, "");
}

}  // namespace
}  // namespace skiff::lxd
