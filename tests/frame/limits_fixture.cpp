#include "limits_fixture.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "../support/child_process.hpp"
#include "../support/log_capture.hpp"

namespace skiff::frame::test {

using namespace skiff::test;

Peer::Peer(unsigned short port, int receiveBuffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connecting, because TCP settles its window scaling in the handshake. A small buffer
  // makes unread answers back up to the server sooner.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A constructor that throws gets no destructor call, so the descriptor is closed by hand here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Peer::~Peer() { ::close(fd_); }

std::string Peer::client() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

bool Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Blocks while the socket buffer is full and may take only part. MSG_NOSIGNAL turns a write to
    // a closed connection into a false result instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Peer::sendSome(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Zero stands for a full buffer and for an error alike.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool Peer::closedWithin(std::chrono::milliseconds limit) {
  // POLLRDHUP reports the server's end of stream even with unread data queued before it.
  pollfd p{fd_, POLLRDHUP, 0};
  int ms = static_cast<int>(limit.count());
  return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::optional<int> Peer::answer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      if (auto at = in_.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(in_.substr(at + 16));
      if (in_.size() >= end + 4 + length) {
        int status = std::stoi(in_.substr(9, 3));
        lastHead_ = in_.substr(0, end + 4);
        lastBody_ = in_.substr(end + 4, length);
        in_.erase(0, end + 4 + length);
        return status;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string get(const std::string& target, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: skiff\r\n" + extra + "\r\n";
}

// A refused connection, a failed send and a missing answer all give nullopt; `limit` covers only
// the wait for the answer.
std::optional<int> newClientAsks(unsigned short port, std::chrono::milliseconds limit, const std::string& target) {
  try {
    Peer p(port);
    if (!p.send(get(target, "Connection: close\r\n"))) return std::nullopt;
    return p.answer(limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> messages(const Skiffd& s, std::string_view msg, const std::string& client) {
  std::vector<std::string> found;
  for (auto& line : splitLines(s.log())) {
    auto fields = logFields(line);
    if (fields["msg"] == msg && (client.empty() || fields["client"] == client)) found.push_back(line);
  }
  return found;
}

void LimitsTest::start(std::map<std::string, std::string> settings, std::optional<rlim_t> descriptorLimit) {
  port_ = freePort();
  auto env = skiffdEnv(conf_, dest_, port_);
  for (auto& [name, value] : settings) env[name] = value;
  server_ = std::make_unique<Skiffd>(env, false, descriptorLimit);
  ASSERT_TRUE(server_->waitFor("starting server on port")) << server_->log();
  ASSERT_TRUE(server_->waitListening(port_)) << server_->log();
}

}  // namespace skiff::frame::test
