#include "jobs/status_stream.hpp"

namespace skiff::jobs {

// A plain state object rather than a waiting hand-over task: a failure nobody collects
// costs nothing once the job's record is dropped, and no task is left blocked behind it.

void StatusStream::offer(Failure failure) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  state_ = State::failed;
  failure_ = std::move(failure);
}

void StatusStream::end() {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  state_ = State::ended;
}

StatusStream::Look StatusStream::look() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::open:
      return {State::open, std::nullopt};
    case State::ended:
      return {State::ended, std::nullopt};
    case State::failed:
      if (!failure_) return {State::open, std::nullopt};  // already taken by another look
      Look taken{State::failed, std::move(failure_)};
      failure_.reset();
      return taken;
  }
  return {State::open, std::nullopt};
}

}  // namespace skiff::jobs
