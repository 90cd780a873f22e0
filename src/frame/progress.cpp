#include "frame/progress.hpp"

#include <algorithm>

namespace skiff::frame {
namespace {

constexpr std::uint64_t lowHalf = 0xffffffffu;

}  // namespace

std::uint64_t Progress::second(Clock::time_point t) {
  // Only compared with seconds near it, so the low 32 bits of the count are enough.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) &
         lowHalf;
}

void Progress::start(Clock::time_point now) {
  for (auto& s : seconds_) s.store(0, std::memory_order_relaxed);
  startedAt_.store(ticks(now), std::memory_order_relaxed);
}

void Progress::waiting(Clock::time_point now) { waitingSince_.store(ticks(now), std::memory_order_relaxed); }

void Progress::moved(std::size_t bytes, Clock::time_point at) {
  waitingSince_.store(0, std::memory_order_relaxed);
  if (bytes == 0) return;
  std::uint64_t now = second(at);
  auto& slot = seconds_[now % windowSeconds];
  std::uint64_t held = slot.load(std::memory_order_relaxed);
  std::uint64_t count = (held >> 32) == now ? (held & lowHalf) : 0;
  count = std::min<std::uint64_t>(count + bytes, lowHalf);
  // Only this connection's thread writes: a load and a store are enough.
  slot.store((now << 32) | count, std::memory_order_relaxed);
}

double Progress::bytesPerSecond(Clock::time_point now) const {
  std::uint64_t current = second(now);
  std::uint64_t bytes = 0;
  for (const auto& s : seconds_) {
    std::uint64_t held = s.load(std::memory_order_relaxed);
    std::uint64_t age = (current - (held >> 32)) & lowHalf;
    if (held != 0 && age < windowSeconds) bytes += held & lowHalf;
  }
  // The window begins at the start of its oldest second, or at the request when later.
  auto intoSecond = now.time_since_epoch() - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  Clock::time_point windowStart = now - intoSecond - std::chrono::seconds(windowSeconds - 1);
  Clock::time_point started{Clock::duration(startedAt_.load(std::memory_order_relaxed))};
  auto span = now - std::max(windowStart, started);
  double seconds = std::max(std::chrono::duration<double>(span).count(), 1.0);
  return static_cast<double>(bytes) / seconds;
}

bool Progress::holdsItsSeat(Clock::time_point now) const {
  return waitMark() != 0 && bytesPerSecond(now) < static_cast<double>(minimumBytesPerSecond);
}

}  // namespace skiff::frame
