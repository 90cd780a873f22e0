#include "skiffd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "../support/lab.hpp"

namespace skiff::frame::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TempDir::TempDir() {
  char path[] = "/tmp/skiff-frame-XXXXXX";
  if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
  path_ = path;
}

TempDir::~TempDir() { skiff::test::shell("rm -rf '" + path_ + "'"); }

unsigned short freePort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

Skiffd::Skiffd(const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string binary = skiff::test::skiffdPath();
  char* argv[] = {binary.data(), nullptr};
  std::string errPath = dir_.path() + "/stderr";
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(err);
}

Skiffd::~Skiffd() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Skiffd::stderrText() const {
  std::ifstream in(dir_.path() + "/stderr");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Skiffd::waitFor(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(text) != std::string::npos) return true;
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (status_) return stderrText().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> Skiffd::waitExit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::map<std::string, std::string> serviceEnv(const TempDir& conf, const TempDir& dest, unsigned short port) {
  return {{"HOME", conf.path()}, {"LXD_CONF", conf.path()}, {"FILE_DESTINATION", dest.path()},
          {"PORT", std::to_string(port)}};
}

Connection::Connection(unsigned short port) {
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void Connection::send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

Reply Connection::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  http::read(socket_, buffer_, parser);
  return parser.release();
}

bool Connection::closedByPeer() {
  if (buffer_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace skiff::frame::test
