#pragma once
// A job's outcome, from its pipeline to the status query: open, a failure offered,
// or ended without one. Looking never waits; an offered failure is taken exactly once.

#include <mutex>
#include <optional>

#include "base/result.hpp"

namespace skiff::jobs {

class StatusStream {
 public:
  enum class State { open, failed, ended };
  struct Look {
    State state;
    std::optional<Failure> failure;  // set only for the one look that took it
  };

  // The pipeline reports at most once: a failure, or the end.
  void offer(Failure failure);
  void end();

  // Takes an offered failure (state failed, with the failure) or reports the state as it
  // is. Once a failure has been taken the stream reads as open to any later look.
  Look look();

 private:
  std::mutex mutex_;
  State state_ = State::open;
  std::optional<Failure> failure_;
};

}  // namespace skiff::jobs
