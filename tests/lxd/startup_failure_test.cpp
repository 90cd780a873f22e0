// Each start-up failure of the connection is one fatal line on standard error and exit
// status 1; these tests run the connection in a process of its own to watch both.

#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::lxd {
namespace {

using test::TempDir;
using test::writeFile;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `probe` with exactly `env` as its environment, as `uid` when given.
Outcome runProbe(const std::map<std::string, std::string>& env, std::optional<uid_t> uid = {},
                 const std::string& probe = SKIFF_LXD_PROBE) {
  skiff::test::LogCapture out, err;
  skiff::test::ChildProcess probeProcess(probe, {.env = env, .stdoutFd = out.fd(), .stderrFd = err.fd(), .uid = uid});
  Outcome outcome;
  outcome.status = probeProcess.waitExit(std::chrono::minutes(2)).value_or(-1);
  outcome.out = out.text();
  outcome.err = err.text();
  return outcome;
}

// Checks that the process wrote one fatal line with `msg` and ended with status 1;
// gives the line's failure text as written (quoted form, without the quotes).
std::string fatalError(const Outcome& outcome, const std::string& msg) {
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::string& line = outcome.err;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one line: " << line;
  EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
  std::string head = " level=fatal msg=\"" + msg + "\" error=\"";
  auto at = line.find(head);
  if (at == std::string::npos || !line.ends_with("\"\n")) {
    ADD_FAILURE() << "no fatal line \"" << msg << "\" in: " << line;
    return {};
  }
  return line.substr(at + head.size(), line.size() - 2 - at - head.size());
}

void copyLabClientCert(const TempDir& conf) {
  writeFile(conf / "client.crt", test::readFile(skiff::test::labDir() + "/client.crt"));
  writeFile(conf / "client.key", test::readFile(skiff::test::labDir() + "/client.key"));
}

TEST(StartupFailure, ConfigurationAndRemoteFaultsAreFatalLines) {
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
      {"no default remote", "remotes: {}\n", false, "", "unable to get server", R"(The remote \"\" doesn't exist)", ""},
      {"unknown default remote", "default-remote: gone\n", false, "", "unable to get server",
       R"(The remote \"gone\" doesn't exist)", ""},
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
    auto error = fatalError(runProbe({{"LXD_CONF", conf.path()}}), c.msg);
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
    EXPECT_EQ(fatalError(runProbe({{"LXD_CONF", conf.path()}}), "unable to load config"),
              "Unable to read the configuration file: read " + (conf / "config.yml") + ": Is a directory");
  }
  {
    // An endless file is refused, not read until memory runs out.
    TempDir conf;
    std::filesystem::create_symlink("/dev/zero", conf / "config.yml");
    EXPECT_EQ(fatalError(runProbe({{"LXD_CONF", conf.path()}}), "unable to load config"),
              "Unable to read the configuration file: read " + (conf / "config.yml") + ": file too large");
  }
}

TEST(StartupFailure, NoSocketInLxdDir) {
  TempDir conf;
  auto error = fatalError(runProbe({{"LXD_CONF", conf.path()}, {"LXD_DIR", conf / "nothing-here"}}),
                          "unable to get server");
  EXPECT_NE(error.find(conf / "nothing-here/unix.socket"), std::string::npos) << error;
}

// A copy of the probe that any user may run: the build tree can sit under a folder that only
// its owner may enter, and a probe run as another user must still be reachable.
class PublicProbe {
 public:
  PublicProbe() : dir_("skiff-probe-"), path_(dir_ / "init_client_probe") {
    namespace fs = std::filesystem;
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir_.path(), everyone);
    fs::copy_file(SKIFF_LXD_PROBE, path_);
    fs::permissions(path_, everyone);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(StartupFailure, UnknownCurrentUser) {
  // Neither LXD_CONF nor HOME: the home folder must come from the user database.
  PublicProbe probe;
  constexpr uid_t kNoSuchUser = 4242421;
  EXPECT_EQ(fatalError(runProbe({}, kNoSuchUser, probe.path()), "unable to get current user"),
            "user: unknown userid 4242421");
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
  auto outcome = runProbe({{"LXD_CONF", conf.path()}, {"LXD_DIR", conf.path()}});
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  acceptor.close();
  standIn.join();
  EXPECT_NE(fatalError(outcome, "could not read server environment"), "");
}

}  // namespace
}  // namespace skiff::lxd
