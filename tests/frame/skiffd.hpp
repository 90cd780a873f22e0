#pragma once
// skiffd as a child process for the tests, and a plain HTTP/1.1 client to talk to it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../support/child_process.hpp"

namespace skiff::frame::test {

// A fresh directory under /tmp, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using skiff::test::freePort;

// Runs skiffd with exactly `env` (plus PATH) as its environment, standard error to a file.
class Skiffd {
 public:
  explicit Skiffd(const std::map<std::string, std::string>& env);
  ~Skiffd();  // kills it if it still runs
  Skiffd(const Skiffd&) = delete;
  Skiffd& operator=(const Skiffd&) = delete;

  std::string stderrText() const;
  // Waits until standard error holds `text`; false when the process ended or time ran out.
  bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
  // Waits for the process to end; its exit status, or nothing when it did not end in time.
  std::optional<int> waitExit(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  TempDir dir_;
  skiff::test::ChildProcess process_;
};

// The environment of a skiffd that reaches the lab's LXD through the built-in local remote.
std::map<std::string, std::string> serviceEnv(const TempDir& conf, const TempDir& dest, unsigned short port);

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// One client connection; requests are written as raw bytes so that any shape can be sent.
class Connection {
 public:
  explicit Connection(unsigned short port);
  void send(const std::string& raw);
  // Reads one response; `head` when it answers a HEAD (no body follows).
  Reply read(bool head = false);
  Reply exchange(const std::string& raw, bool head = false) {
    send(raw);
    return read(head);
  }
  // True when the server has closed the connection (after what was read).
  bool closedByPeer();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace skiff::frame::test
