#include "lxd/paced_body.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/beast/core/error.hpp>

#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace {

// The daemon may have about 200 KiB in flight on its socket (the kernel's default send
// buffer): a sleep after which the socket holds much less than half of that is made longer,
// one after which it holds most of it (the daemon may have been held up) shorter.
constexpr std::size_t queuedLittle = std::size_t{96} << 10;
constexpr std::size_t queuedMuch = std::size_t{160} << 10;
// Bounds of the sleep: a daemon that writes fast never waits for the reader, and one that
// writes slowly still costs at most a thousand wake-ups a second.
constexpr std::chrono::microseconds shortestPause{20};
constexpr std::chrono::microseconds longestPause{1000};

std::string systemFailure(int error) {
  return wire::bodyReadFailed(std::error_code(error, std::system_category()).message());
}

}  // namespace

void PacedBody::adapt(std::size_t queued) {
  if (queued < queuedLittle)
    pause_ = std::min(longestPause, pause_ * 5 / 4);
  else if (queued >= queuedMuch)
    pause_ = std::max(shortestPause, pause_ * 3 / 4);
}

void PacedBody::pause() {
  timespec nap{0, static_cast<long>(std::chrono::nanoseconds(pause_).count())};
  ::nanosleep(&nap, nullptr);
}

PacedBody::~PacedBody() { ::close(fd_); }

void PacedBody::interrupt() {
  interrupted_ = true;
  // Wakes a wait for the next byte; a sleep between reads ends by itself.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::size_t> PacedBody::read(boost::asio::mutable_buffer into) {
  if (failure_) return fail(*failure_);
  char* data = static_cast<char*>(into.data());
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
  std::size_t got = 0;
  if (arrivedTaken_ < arrived_.size()) {
    got = std::min(want, arrived_.size() - arrivedTaken_);
    std::memcpy(data, arrived_.data() + arrivedTaken_, got);
    arrivedTaken_ += got;
  }
  const int idleMs = static_cast<int>(std::chrono::milliseconds(idleLimit_).count());
  while (got < want && !failure_) {
    if (interrupted_) {
      failure_ = wire::bodyReadFailed(wire::readInterrupted);
      break;
    }
    const std::size_t room = want - got;
    ssize_t n = ::recv(fd_, data + got, room, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      // Short of the room: the socket is empty, and fills again while this sleeps; how full it
      // got sets the next sleep. (What a read takes is bounded by its room, so it tells less.)
      if (static_cast<std::size_t>(n) < room) {
        pause();
        int queued = 0;
        if (::ioctl(fd_, SIOCINQ, &queued) == 0) adapt(static_cast<std::size_t>(queued));
      }
    } else if (n == 0) {
      failure_ = wire::bodyReadFailed(interrupted_ ? wire::readInterrupted : wire::closedEarly);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Nothing has come: wait for the next byte.
      pollfd ready{fd_, POLLIN, 0};
      int polled = ::poll(&ready, 1, idleMs);
      if (polled < 0 && errno != EINTR) failure_ = systemFailure(errno);
      if (polled == 0) failure_ = wire::bodyReadFailed(boost::beast::error_code(boost::beast::error::timeout).message());
    } else if (errno != EINTR) {
      failure_ = systemFailure(errno);
    }
  }
  // What came before a failure is given first, as the reactor's reads give it.
  if (failure_ && got == 0) return fail(*failure_);
  left_ -= got;
  return got;
}

}  // namespace skiff::lxd
