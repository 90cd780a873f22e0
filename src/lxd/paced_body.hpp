#pragma once
// A big file's body read with blocking calls, straight off the daemon's Unix socket, by a
// thread that has nothing else to do. The daemon writes a file in pieces of about 32 KiB; a
// reader woken for each piece (by the reactor, or by a blocking read that waits for more)
// spends most of a pull's CPU on waking up. This one sleeps between reads for as long as lets
// the socket fill to about half of what the daemon may have in flight, so each read takes a
// few pieces at once and the daemon is never held up; when nothing comes it waits for the
// next byte, at most the idle limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>

#include "base/result.hpp"

namespace skiff::lxd {

class PacedBody {
 public:
  // Takes `fd` (a stream socket no reactor watches) and closes it when it goes; `arrived` is
  // what came with the header; `left` counts it.
  PacedBody(int fd, std::uint64_t left, std::string arrived, std::chrono::seconds idleLimit)
      : fd_(fd), left_(left), arrived_(std::move(arrived)), idleLimit_(idleLimit) {}
  ~PacedBody();
  PacedBody(const PacedBody&) = delete;
  PacedBody& operator=(const PacedBody&) = delete;

  // Fills `into` unless the body ends or fails first; 0 once it has ended. Blocks. Bytes that
  // came before a failure are given first, the failure at the next call.
  Result<std::size_t> read(boost::asio::mutable_buffer into);
  // From any thread: the read under way, and every later one, fail at once.
  void interrupt();
  std::uint64_t left() const { return left_; }

 private:
  void pause();
  void adapt(std::size_t queued);

  int fd_;
  std::uint64_t left_;
  std::string arrived_;
  std::size_t arrivedTaken_ = 0;
  std::chrono::seconds idleLimit_;
  std::chrono::microseconds pause_{200};
  std::atomic<bool> interrupted_{false};
  std::optional<std::string> failure_;  // once failed, for good
};

}  // namespace skiff::lxd
