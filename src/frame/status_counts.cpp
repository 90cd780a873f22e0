/*
 * Keeps one atomic slot per status, at the code's distance from the lowest: 404 uses slot 304,
 * while 600 is dropped and reads as 0.
 */
#include "frame/status_counts.hpp"

#include <cstddef>

namespace skiff::frame {

void HttpStatusCounts::count(int status) {
  if (status < lowest || status > highest) return;
  counts_[static_cast<std::size_t>(status - lowest)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HttpStatusCounts::at(int status) const {
  if (status < lowest || status > highest) return 0;
  return counts_[static_cast<std::size_t>(status - lowest)].load(std::memory_order_relaxed);
}

}  // namespace skiff::frame
