// The systemd unit as shipped: systemd's own check of it, and skiffd run by hand with the
// unit's command line and environment, telling a notify socket the test holds when it is
// ready and when it stops.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::packaging::test {
namespace {

using namespace skiff::test;

const std::string unitPath = std::string(SKIFF_SOURCE_DIR) + "/packaging/skiffd.service";

// The values of every `key=` line of the unit, in order.
std::vector<std::string> unitValues(const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(readFile(unitPath));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  return values;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The datagram socket a service manager listens on for a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path_;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or empty when none comes in time.
  std::string next(int timeoutMs = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool accepts(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerify) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "no systemd-analyze";
  // The same unit with the program it starts where this build put it; man pages are
  // checked in the package.
  std::vector<std::string> exec = unitValues("ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  ASSERT_EQ(words(exec[0]).at(0), "/usr/sbin/skiffd");
  TempDir dir;
  std::string unit = readFile(unitPath);
  unit.replace(unit.find("ExecStart=/usr/sbin/skiffd"), std::string("ExecStart=/usr/sbin/skiffd").size(),
               "ExecStart=" + std::filesystem::absolute(skiffdPath()).string());
  writeFile(dir / "skiffd.service", unit);

  LogCapture out;
  ChildProcess p(analyze, {.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                           .stdoutFd = out.fd(),
                           .stderrFd = out.fd(),
                           .args = {"verify", "--man=no", dir / "skiffd.service"}});
  EXPECT_EQ(p.waitExit(std::chrono::seconds(60)), 0) << out.text();
  EXPECT_EQ(out.text(), "");
}

// READY=1 only once the port answers; STOPPING=1 when SIGTERM begins the stop, which
// then ends with status 0.
TEST(ServiceUnit, RunByHandItNotifiesReadyAndStopping) {
  std::vector<std::string> types = unitValues("Type");
  ASSERT_EQ(types, std::vector<std::string>{"notify"});
  TempDir conf, dest, run;
  unsigned short port = freePort();
  // The unit's own environment, then the shipped /etc/default/skiff over it, then what an
  // administrator would set there: this test's destination and port, and the lab's daemon.
  std::map<std::string, std::string> env;
  auto assign = [&env](const std::string& assignment) {
    std::size_t eq = assignment.find('=');
    if (eq != std::string::npos) env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  };
  for (const std::string& assignment : unitValues("Environment")) assign(assignment);
  ASSERT_TRUE(env.count("FILE_DESTINATION")) << "the unit names a default destination";
  std::istringstream defaults(readFile(std::string(SKIFF_SOURCE_DIR) + "/packaging/skiff.default"));
  for (std::string line; std::getline(defaults, line);)
    if (!line.empty() && line[0] != '#') assign(line);
  for (const auto& [key, value] : skiffdEnv(conf, dest, port)) env[key] = value;
  NotifySocket notify(run / "notify");
  env["NOTIFY_SOCKET"] = notify.path();

  std::vector<std::string> command = words(unitValues("ExecStart").at(0));
  LogCapture log;
  ChildProcess skiffd(skiffdPath(), {.env = env,
                                     .stderrFd = log.fd(),
                                     .args = std::vector<std::string>(command.begin() + 1, command.end())});
  ASSERT_EQ(notify.next(), "READY=1") << log.text();
  EXPECT_TRUE(accepts(port)) << "ready before listening\n" << log.text();

  ASSERT_EQ(::kill(skiffd.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.next(), "STOPPING=1") << log.text();
  EXPECT_EQ(skiffd.waitExit(std::chrono::seconds(40)), 0) << log.text();
}

}  // namespace
}  // namespace skiff::packaging::test
