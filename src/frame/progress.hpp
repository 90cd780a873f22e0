#pragma once
// How fast a connection moves its request and its answer, for the connection table to judge
// at the cap: a client that holds its seat by sending (or reading) a byte now and then is
// told from one whose bytes flow. Written by the connection's own thread, read by the
// accept loop's; every field is a word of its own, so a reader sees each whole.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skiff::frame {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // A request gives way to a new client only when both hold: its connection waits on the
  // network for a read or a write to go on (a request whose bytes are all there never
  // does, for long: the table confirms the wait on the connection's thread); and it moved
  // fewer bytes a second than the minimum over the window (over its life when shorter,
  // counted as a second at least), so a client that sends in bursts keeps its seat.
  static constexpr std::uint64_t minimumBytesPerSecond = 1024;
  static constexpr int windowSeconds = 4;

  // A request begins: what the last one moved no longer counts.
  void start(Clock::time_point now);
  // A read or a write is started on the network, or has ended having moved `bytes`.
  void waiting(Clock::time_point now);
  void moved(std::size_t bytes, Clock::time_point now);

  // Bytes a second over the window, or over the request's life when that is shorter.
  double bytesPerSecond(Clock::time_point now) const;
  // Which read or write is in hand: the same value while that one waits; 0 when none is.
  std::int64_t waitMark() const { return waitingSince_.load(std::memory_order_relaxed); }
  // Waiting on the network and below the minimum rate: a seat held rather than used.
  bool holdsItsSeat(Clock::time_point now) const;

 private:
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static std::uint64_t second(Clock::time_point t);

  // One per second of the window, round: the second (high half) and its bytes (low half).
  std::array<std::atomic<std::uint64_t>, windowSeconds> seconds_{};
  std::atomic<std::int64_t> startedAt_{0};
  std::atomic<std::int64_t> waitingSince_{0};  // 0: nothing in hand
};

}  // namespace skiff::frame
