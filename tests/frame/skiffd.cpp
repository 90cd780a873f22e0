/*
 * Runs skiffd as a child process and speaks raw HTTP to it over loopback. Its standard error goes
 * to a file in a temporary directory, and waiting for a line means rereading that file until the
 * text appears, the process ends or time runs out. On the client side one buffer lasts as long as
 * the connection, so bytes read past one response are kept for the next.
 */
#include "skiffd.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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

Skiffd::Skiffd(const std::map<std::string, std::string>& env)
    : process_(skiff::test::skiffdPath(), env, dir_.path() + "/stderr", skiff::test::ChildProcess::Environment::exactly) {}

Skiffd::~Skiffd() = default;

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
    // The text may have been written between the look above and the process's end, so the file is
    // read once more.
    if (!process_.running()) return stderrText().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> Skiffd::waitExit(std::chrono::seconds limit) { return process_.waitExit(limit); }

std::map<std::string, std::string> serviceEnv(const TempDir& conf, const TempDir& dest, unsigned short port) {
  return {{"HOME", conf.path()}, {"LXD_CONF", conf.path()}, {"LXD_DIR", skiff::test::lxdDir()},
          {"FILE_DESTINATION", dest.path()}, {"PORT", std::to_string(port)}};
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
  // Leftover bytes belong to a response not yet read, so the answer is false without touching the
  // socket. Otherwise the read below blocks until a byte or the close arrives.
  if (buffer_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace skiff::frame::test
