// Start-up as seen from outside: which failure ends the process first, with which line,
// and what a served request writes.

#include "base/gcc_false_positives.hpp"
#include <chrono>
#include "base/gcc_false_positives.hpp"
// std::regex's compiler holds g++'s maybe-uninitialized report (base/gcc_false_positives.hpp).
SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#include <regex>
SKIFF_GCC_WARNING_ON
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;

// The position of the first line holding `text`, or npos.
std::size_t at(const std::string& log, const std::string& text) { return log.find(text); }

// A listening failure ends start-up after the start line, with a fatal line that begins
// with `fatalStart` and names `failure` (compared without case).
void expectListenFatalAfterStart(const std::string& log, const std::string& port, const std::string& fatalStart,
                                 const std::string& failure) {
  std::size_t start = at(log, "level=info msg=\"starting server on port :" + port + "\"\n");
  std::size_t fatal = at(log, "level=fatal msg=\"" + fatalStart);
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(start, fatal);
  std::string lower = log;
  for (char& ch : lower) ch = std::tolower(static_cast<unsigned char>(ch));
  EXPECT_NE(lower.find(failure, fatal), std::string::npos) << log;
}

// Whether a TCP connection to `ip`:`port` is taken.
bool accepts(const std::string& ip, unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(ip), port}, ec);
  return !ec;
}

TEST(Startup, UnreachableLxdEndsTheProcessBeforeTheDestinationIsRead) {
  TempDir conf, lxdDir;
  Skiffd s({{"HOME", conf.path()}, {"LXD_CONF", conf.path()}, {"LXD_DIR", lxdDir.path()}});
  ASSERT_EQ(s.waitExit(), 1);
  std::string log = s.log();
  EXPECT_NE(at(log, "level=fatal"), std::string::npos) << log;
  EXPECT_EQ(at(log, "FILE_DESTINATION"), std::string::npos) << log;
  EXPECT_EQ(at(log, "starting server"), std::string::npos) << log;
}

// A failed step of the LXD client's set-up is one fatal line, its message the step's and
// its "error" the cause, then exit status 1. (Each step's failures are tested in-process
// in tests/lxd/startup_failure_test.cpp.)
TEST(Startup, LxdSetupFailureIsOneFatalLine) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* line;  // a regular expression for the whole of standard error
  };
  const Case cases[] = {
      {"undecodable configuration", "remotes: [1, 2\n",
       R"(^time="[^"]+" level=fatal msg="unable to load config" error="Unable to decode the configuration: [^\n]*end of sequence flow not found"\n$)"},
      {"unknown default remote", "default-remote: gone\n",
       R"(^time="[^"]+" level=fatal msg="unable to get server" error="The remote \\"gone\\" doesn't exist"\n$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir conf;
    writeFile(conf / "config.yml", c.yaml);
    Skiffd s({{"HOME", conf.path()}, {"LXD_CONF", conf.path()}});
    ASSERT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(c.line))) << log;
  }
}

TEST(Startup, MissingDestinationIsFatal) {
  for (bool setEmpty : {false, true}) {
    SCOPED_TRACE(setEmpty ? "empty" : "unset");
    TempDir conf, dest;
    auto env = skiffdEnv(conf, dest, freePort());
    if (setEmpty)
      env["FILE_DESTINATION"] = "";
    else
      env.erase("FILE_DESTINATION");
    Skiffd s(env);
    ASSERT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    EXPECT_TRUE(std::regex_search(log, std::regex("^time=\"[^\"]+\" level=fatal msg=\"No FILE_DESTINATION set; aborting\"\n$")))
        << log;
  }
}

// The start line comes first, then the listener's failure as a fatal line.
TEST(Startup, ListeningFailureFollowsTheStartLine) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc);
  taken.open(boost::asio::ip::tcp::v6());
  taken.set_option(boost::asio::ip::v6_only(false));
  taken.bind({boost::asio::ip::tcp::v6(), 0});
  taken.listen();
  const std::string takenPort = std::to_string(taken.local_endpoint().port());

  struct Case {
    std::string port;
    std::string failure;
  };
  for (const Case& c : {Case{takenPort, "address already in use"}, Case{"notaport", "unknown port"},
                        Case{"70000", "invalid port"}}) {
    SCOPED_TRACE(c.port);
    TempDir conf, dest;
    auto env = skiffdEnv(conf, dest, 0);
    env["PORT"] = c.port;
    Skiffd s(env);
    ASSERT_EQ(s.waitExit(), 1);
    expectListenFatalAfterStart(s.log(), c.port, "listen tcp :" + c.port + ": ", c.failure);
  }
}

// LISTEN_ADDRESS binds that one address: the port on another address of this machine
// (127.0.0.2 is loopback too) refuses. Unset, every local address answers.
TEST(Startup, ListenAddressBindsThatAddressAlone) {
  struct Case {
    std::string address, served, refused;  // refused empty: nothing to refuse
  };
  for (const Case& c : {Case{"", "127.0.0.2", ""}, Case{"127.0.0.1", "127.0.0.1", "127.0.0.2"},
                        Case{"::1", "::1", "127.0.0.1"}, Case{"[::1]", "::1", "127.0.0.1"}}) {
    SCOPED_TRACE(c.address);
    TempDir conf, dest;
    unsigned short port = freePort();
    auto env = skiffdEnv(conf, dest, port);
    if (!c.address.empty()) env["LISTEN_ADDRESS"] = c.address;
    Skiffd s(env);
    ASSERT_TRUE(s.waitFor("starting server on port")) << s.log();
    bool served = false;
    for (int i = 0; i < 300 && !served && s.running(); ++i) {
      served = accepts(c.served, port);
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(served) << s.log();
    if (!c.refused.empty()) {
      EXPECT_FALSE(accepts(c.refused, port));
    }
  }
}

// An address that is no IP literal, or is not this machine's, ends start-up like any
// listening failure: after the start line, naming the address and port.
TEST(Startup, UnusableListenAddressIsFatal) {
  struct Case {
    std::string address, shown, failure;
  };
  for (const Case& c : {Case{"localhost", "localhost", "not an ip address"},
                        Case{"127.0.0.300", "127.0.0.300", "not an ip address"},
                        Case{"192.0.2.1", "192.0.2.1", "cannot assign requested address"},
                        Case{"[2001:db8::1]", "[2001:db8::1]", "cannot assign requested address"}}) {
    SCOPED_TRACE(c.address);
    TempDir conf, dest;
    auto env = skiffdEnv(conf, dest, 0);
    env["PORT"] = "8099";
    env["LISTEN_ADDRESS"] = c.address;
    Skiffd s(env);
    ASSERT_EQ(s.waitExit(), 1);
    expectListenFatalAfterStart(s.log(), "8099", "listen tcp " + c.shown + ":8099: ", c.failure);
  }
}

// Answered from nothing: no LXD, no destination, no settings at all.
TEST(Startup, VersionNeedsNoSettings) {
  LogCapture out;
  ChildProcess p(skiffdPath(), {.env = {}, .stdoutFd = out.fd(), .args = {"--version"}});
  ASSERT_EQ(p.waitExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(out.text(), "skiffd " SKIFF_VERSION "\n");
}

TEST(Startup, EmptyPortMeans8080) {
  TempDir conf, dest;
  auto env = skiffdEnv(conf, dest, 0);
  env["PORT"] = "";
  Skiffd s(env);
  EXPECT_TRUE(s.waitFor("level=info msg=\"starting server on port :8080\"\n")) << s.log();
}

// A limit that is not a whole number in its range ends the process before it listens.
TEST(Startup, BadLimitIsFatal) {
  struct Case {
    const char* name;
    const char* value;
    const char* range;
  };
  for (const Case& c : {Case{"HEADER_TIMEOUT", "abc", "1..86400"}, Case{"BODY_TIMEOUT", "0", "1..86400"},
                        Case{"IDLE_TIMEOUT", "-5", "1..86400"}, Case{"WRITE_TIMEOUT", "10s", "1..86400"},
                        Case{"IDLE_TIMEOUT", "86401", "1..86400"}, Case{"MAX_CONNECTIONS", "0", "1..1000000"},
                        Case{"MAX_CONNECTIONS", "99999999999999999999", "1..1000000"}}) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    TempDir conf, dest;
    auto env = skiffdEnv(conf, dest, freePort());
    env[c.name] = c.value;
    Skiffd s(env);
    ASSERT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    EXPECT_TRUE(std::regex_search(log, std::regex("^time=\"[^\"]+\" level=fatal msg=\"invalid setting; aborting\" name=" +
                                                  std::string(c.name) + " range=[^ ]+ value=.+\n$")))
        << log;
    EXPECT_NE(at(log, std::string("range=") + c.range), std::string::npos) << log;
    EXPECT_EQ(at(log, "starting server"), std::string::npos) << log;
  }
}

// JOB_TIMEOUT: a Go duration of at least a second, or the fatal line before listening.
TEST(Startup, JobTimeoutIsAGoDurationOfAtLeastASecond) {
  struct Case {
    const char* value;
    bool good;
  };
  for (const Case& c : {Case{"45s", true}, Case{"1.5h", true}, Case{"1s", true}, Case{"999ms", false},
                        Case{"0s", false}, Case{"600", false}, Case{"-1h", false}, Case{"1 h", false}}) {
    SCOPED_TRACE(c.value);
    TempDir conf, dest;
    unsigned short port = freePort();
    auto env = skiffdEnv(conf, dest, port);
    env["JOB_TIMEOUT"] = c.value;
    Skiffd s(env);
    if (c.good) {
      EXPECT_TRUE(s.waitListening(port)) << s.log();
      EXPECT_EQ(at(s.log(), "level=fatal"), std::string::npos) << s.log();
      continue;
    }
    ASSERT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    EXPECT_NE(at(log, "level=fatal msg=\"invalid setting; aborting\" name=JOB_TIMEOUT"), std::string::npos) << log;
    EXPECT_EQ(at(log, "starting server"), std::string::npos) << log;
  }
}

TEST(Startup, EachRequestWritesOnePlainLineWithItsFourFields) {
  TempDir conf, dest;
  unsigned short port = freePort();
  Skiffd s(skiffdEnv(conf, dest, port));
  ASSERT_TRUE(s.waitFor("starting server on port")) << s.log();
  ASSERT_TRUE(s.waitListening(port)) << s.log();
  HttpConnection c(port);
  std::string id = c.exchange("GET /backup%2Flist?x=1 HTTP/1.1\r\nHost: s\r\n\r\n").requestId();
  ASSERT_TRUE(s.waitFor("reqID=" + id)) << s.log();
  std::regex line("\ntime=\"[^\"]+\" level=info ip=\"127\\.0\\.0\\.1:[0-9]+\" method=GET reqID=" + id +
                  " url=/backup/list\n");
  EXPECT_TRUE(std::regex_search(s.log(), line)) << s.log();
}

}  // namespace
}  // namespace skiff::frame::test
