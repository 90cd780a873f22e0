#pragma once
// The main handler's answers by status, as the metrics listener shows them.

#include <array>
#include <atomic>
#include <cstdint>

namespace skiff::frame {

// Answers by status code (100..599; anything else is not counted). Relaxed atomics: a
// count never holds up a request.
class HttpStatusCounts {
 public:
  static constexpr int lowest = 100, highest = 599;
  void count(int status);
  std::uint64_t at(int status) const;

 private:
  std::array<std::atomic<std::uint64_t>, highest - lowest + 1> counts_{};
};

}  // namespace skiff::frame
