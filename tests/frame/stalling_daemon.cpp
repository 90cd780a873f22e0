#include "stalling_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/lab.hpp"

namespace skiff::frame::test {
namespace {

int unixSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  bool ok = listening ? ::bind(fd, a, sizeof addr) == 0 && ::listen(fd, 128) == 0 : ::connect(fd, a, sizeof addr) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes bytes both ways until either side closes or the forwarder ends; holds them while
// stalled.
void pump(std::shared_ptr<StallingDaemon::State> state, int a, int b) {
  char buf[65536];
  while (state->on) {
    if (state->stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0) break;
    bool done = false;
    for (int k = 0; k < 2 && !done; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      done = n <= 0;
      for (ssize_t off = 0; !done && off < n;) {
        ssize_t w = ::write(fds[1 - k].fd, buf + off, static_cast<std::size_t>(n - off));
        done = w <= 0;
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

struct StallingDaemon::Threads {
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> pumps;
};

StallingDaemon::StallingDaemon(const std::string& dir)
    : state_(std::make_shared<State>()), threads_(std::make_unique<Threads>()) {
  int listener = unixSocket(dir + "/unix.socket", true);
  if (listener < 0) throw std::runtime_error("cannot listen in " + dir);
  threads_->acceptor = std::thread([state = state_, threads = threads_.get(), listener] {
    while (state->on) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = unixSocket(skiff::test::lxdSocket(), false);
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(threads->mutex);
      threads->pumps.emplace_back(pump, state, client, upstream);
    }
    ::close(listener);
  });
}

StallingDaemon::~StallingDaemon() {
  state_->on = false;
  threads_->acceptor.join();
  for (auto& t : threads_->pumps) t.join();
}

}  // namespace skiff::frame::test
