/*
 * Settles under one mutex which came first, a stop or the end of the job's steps: ask() records a
 * reason only while the request is open, and later asks get `ended`.
 */
#include "jobs/job_stop.hpp"

#include <utility>

namespace skiff::jobs {

StopRequest::Asked StopRequest::ask(StopReason why) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Asked::ended;
    if (reason_ != StopReason::none) return Asked::before;
    reason_ = why;
    asked_.store(true);
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  // Outside the lock: the wake-up may take locks of its own.
  if (wake) wake();
  return Asked::now;
}

void StopRequest::onAsk(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (reason_ == StopReason::none) {
      wake_ = std::move(wake);
      return;
    }
  }
  // The first ask has already passed, so no later one would call this.
  wake();
}

StopReason StopRequest::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_ = nullptr;
  return reason_;
}

StopReason StopRequest::seal() {
  std::lock_guard lock(mutex_);
  // Check and closing share one lock: a racing ask is either seen here or answered `ended`.
  if (reason_ != StopReason::none) return reason_;
  closed_ = true;
  wake_ = nullptr;
  return StopReason::none;
}

StopReason StopRequest::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace skiff::jobs
