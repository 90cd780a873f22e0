#pragma once
// What the cases on the HTTP server's limits share: a client on a bare socket, a request to
// send with it, the server's log lines by message, and the fixture that starts one skiffd.

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::frame::test {

using Clock = std::chrono::steady_clock;

// A client on a bare socket, so that it can send a byte at a time, stop reading, or do
// nothing at all, two thousand times over.
class Peer {
 public:
  explicit Peer(unsigned short port, int receiveBuffer = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The client's address as the server writes it.
  std::string client() const;

  bool send(std::string_view bytes);
  // Sends without waiting; how much the socket took.
  std::size_t sendSome(std::string_view bytes);

  // Whether the server closed (or reset) the connection within `limit`. Reads nothing, so
  // answers left unread stay unread.
  bool closedWithin(std::chrono::milliseconds limit);
  bool closed() { return closedWithin(std::chrono::milliseconds(0)); }

  // The status of the next answer, read within `limit`; nothing when none came whole.
  std::optional<int> answer(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The status line and headers of the answer answer() read last.
  const std::string& lastHead() const { return lastHead_; }
  const std::string& lastBody() const { return lastBody_; }

 private:
  int fd_;
  std::string in_, lastHead_, lastBody_;
};

std::string get(const std::string& target, const std::string& extra = "");

// A new client's GET /backup/list (or `target`) on a connection of its own.
std::optional<int> newClientAsks(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(15),
                                 const std::string& target = "/backup/list");

// The lines of `log` that hold the message and (when given) the client's address.
std::vector<std::string> messages(const skiff::test::Skiffd& s, std::string_view msg, const std::string& client = "");

class LimitsTest : public testing::Test {
 protected:
  // Starts skiffd with `settings` laid over the lab's environment (skiffdEnv).
  void start(std::map<std::string, std::string> settings, std::optional<rlim_t> descriptorLimit = std::nullopt);

  skiff::test::TempDir conf_, dest_;
  unsigned short port_ = 0;
  std::unique_ptr<skiff::test::Skiffd> server_;
};

}  // namespace skiff::frame::test
