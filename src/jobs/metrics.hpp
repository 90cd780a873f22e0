#pragma once
// The service's counters, as the jobs bump them and a scrape reads them: relaxed atomics
// only, so counting never takes a lock on the way of a job or a chunk.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skiff::jobs {

// The steps of a job, in order; a failed job is counted under the step it was in.
enum class Step : std::size_t { copy, start, exec, pull, stop };
inline constexpr std::size_t stepCount = 5;
const char* stepName(Step step);

// Durations in fixed buckets, from a tenth of a second to two hours: a copy or a pull of a
// large container takes long, a start or a stop a moment.
class DurationHistogram {
 public:
  static constexpr std::array<double, 14> bounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 900, 1800, 7200};

  void observe(std::chrono::steady_clock::duration elapsed);

  struct Snapshot {
    std::array<std::uint64_t, bounds.size() + 1> cumulative{};  // per bound, then +Inf (= count)
    double sumSeconds = 0;
  };
  // Consistent in itself: the count is the last bucket, whatever runs meanwhile.
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, bounds.size() + 1> counts_{};  // not cumulative
  std::atomic<std::uint64_t> sumNanos_{0};
};

struct JobMetrics {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> finished{0};  // reported success
  std::array<std::atomic<std::uint64_t>, stepCount> failed{};
  std::atomic<std::int64_t> running{0};
  // What reached the destination's temporaries, also for jobs that later failed.
  std::atomic<std::uint64_t> pulledBytes{0};
  std::atomic<std::uint64_t> pulledFiles{0};
  std::array<DurationHistogram, stepCount> stepDuration{};

  DurationHistogram& durationOf(Step step) { return stepDuration[static_cast<std::size_t>(step)]; }
};

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

// Times one step of a job into `histogram`, on every way out of the scope (a failure, a
// cancellation that ends the coroutine), and marks `step` as the one a failure belongs to.
class StepTimer {
 public:
  StepTimer(DurationHistogram& histogram, Step step, Step* current)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {
    if (current) *current = step;
  }
  ~StepTimer() { histogram_.observe(std::chrono::steady_clock::now() - start_); }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  DurationHistogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace skiff::jobs
