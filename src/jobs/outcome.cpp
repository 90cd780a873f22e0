#include "jobs/outcome.hpp"

#include <utility>

namespace skiff::jobs {

// A plain state object rather than a waiting hand-over task: a failure nobody collects
// costs nothing once the job is dropped, and no task is left blocked behind it.

void Outcome::reportFailure(Failure failure) {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return;
  state_ = State::failed;
  failure_ = std::move(failure);
}

void Outcome::reportSuccess(std::vector<std::string> files) {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return;
  state_ = State::finished;
  files_ = std::move(files);
}

Outcome::Look Outcome::collect() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::running:
      return {State::running, std::nullopt};
    case State::finished:
      // Moved out: the look that collects a success is the last one that matters.
      return {State::finished, std::nullopt, std::exchange(files_, {})};
    case State::failed:
      if (!failure_) return {State::running, std::nullopt};  // already collected by another look
      Look taken{State::failed, std::move(failure_)};
      failure_.reset();
      return taken;
  }
  return {State::running, std::nullopt};
}

void Outcome::giveBack(Look look) {
  std::lock_guard lock(mutex_);
  if (look.state == State::failed && look.failure && !failure_) failure_ = std::move(look.failure);
  if (look.state == State::finished && files_.empty()) files_ = std::move(look.files);
}

Outcome::State Outcome::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace skiff::jobs
