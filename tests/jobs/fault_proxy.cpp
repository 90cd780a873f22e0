/*
 * Forwards connections from one Unix socket path to another and can be stopped and started again,
 * which cuts its clients off in between. An acceptor thread connects upstream for each client and
 * hands the pair to a pump thread that copies bytes both ways. The threads share `State` and watch
 * its `on` flag, which `stop()` clears before joining them and closing the sockets.
 */
#include "fault_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace skiff::jobs::test {

struct FaultProxy::State {
  std::string listenPath, upstreamPath;
  std::mutex mutex;
  int listener = -1;
  // Pumps only shut these down; `stop()` closes them after the joins, so no descriptor number here
  // can be reused while a pump still holds it.
  std::vector<int> open;  // forwarded sockets, both ends
  std::thread acceptor;
  std::vector<std::thread> pumps;
  std::atomic<bool> on{false};

  void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (on) {
      // The 100 ms timeout bounds how long a quiet connection takes to notice that `on` was
      // cleared.
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int k = 0; k < 2 && !done; ++k) {
        // Hang-ups and errors also lead to `read`, whose result of 0 or less ends the pair in both
        // directions.
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // `write` may take only part: of 5000 bytes, a first write of 3000 leaves 2000 for the
        // next turn.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - k].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  void acceptLoop(int fd) {
    while (on) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, upstreamPath.c_str(), sizeof addr.sun_path - 1);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        // With no upstream listening, the client just sees its connection close, and accepting
        // goes on.
        continue;
      }
      std::lock_guard guard(mutex);
      open.push_back(client);
      open.push_back(upstream);
      pumps.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
};

FaultProxy::FaultProxy(std::string listenPath, std::string upstreamPath) : state_(new State) {
  state_->listenPath = std::move(listenPath);
  state_->upstreamPath = std::move(upstreamPath);
  start();
}

FaultProxy::~FaultProxy() {
  // The threads use `State` through a raw pointer, so they must be joined before it is deleted.
  stop();
  delete state_;
}

void FaultProxy::start() {
  if (state_->on) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, state_->listenPath.c_str(), sizeof addr.sun_path - 1);
  ::unlink(state_->listenPath.c_str());
  // `bind` fails if the path exists, even as a leftover socket file, hence the `unlink` before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("proxy cannot listen on " + state_->listenPath);
  state_->listener = fd;
  // Set before the thread starts, or `acceptLoop` could see false and return at once.
  state_->on = true;
  state_->acceptor = std::thread([s = state_, fd] { s->acceptLoop(fd); });
}

void FaultProxy::stop() {
  if (!state_->on) return;
  state_->on = false;
  // Once the acceptor is joined, no new pump or socket can be added behind the steps below.
  state_->acceptor.join();
  ::close(state_->listener);
  ::unlink(state_->listenPath.c_str());
  std::vector<std::thread> pumps;
  {
    std::lock_guard guard(state_->mutex);
    pumps.swap(state_->pumps);
  }
  for (auto& t : pumps) t.join();
  std::lock_guard guard(state_->mutex);
  for (int fd : state_->open) ::close(fd);
  state_->open.clear();
}

}  // namespace skiff::jobs::test
