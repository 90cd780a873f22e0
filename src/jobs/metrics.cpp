/*
 * Names job steps and sorts step durations into buckets: observe adds to one bucket and the sum,
 * and snapshot turns the buckets into running totals.
 */
#include "jobs/metrics.hpp"

#include <algorithm>

namespace skiff::jobs {

const char* stepName(Step step) {
  switch (step) {
    case Step::copy: return "copy";
    case Step::start: return "start";
    case Step::exec: return "exec";
    case Step::pull: return "pull";
    case Step::stop: return "stop";
  }
  return "unknown";
}

void DurationHistogram::observe(std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // The first bound not below the value: "le" is inclusive.
  auto at = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
  // A value past the last bound gets the index after it, the +Inf slot: 0.3 s goes to slot 2, 8000
  // s to slot 14.
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration counts as 0, as the unsigned cast would make it huge.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<decltype(nanos)>(nanos, 0)), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const {
  Snapshot s;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  // Read apart from the buckets, so the sum may differ from them by observations still under way.
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace skiff::jobs
