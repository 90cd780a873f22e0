#pragma once
// A job's outcome, from its pipeline to the status query: running, failed with a
// failure, or finished. Looking never waits; a failure is collected exactly once.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/job_state.hpp"

namespace skiff::jobs {

class Outcome {
 public:
  using State = store::JobState;
  struct Look {
    State state;
    std::optional<Failure> failure;  // set only for the one look that collected it
    std::vector<std::string> files;  // the landed names, handed to the look that collects a success
  };

  // A job reports at most once: a failure, or success with the base names it landed (in
  // landing order, a manifest's last). Later reports are ignored.
  void reportFailure(Failure failure);
  void reportSuccess(std::vector<std::string> files = {});

  // Collects a reported failure (state failed, with the failure) or tells the state as it
  // is. Once a failure has been collected the job reads as running to any later look.
  Look collect();
  // The answer to the look that collected `look` was never written: what it took is there to
  // collect again.
  void giveBack(Look look);
  // The state without collecting anything.
  State state();

 private:
  std::mutex mutex_;
  State state_ = State::running;
  std::optional<Failure> failure_;
  std::vector<std::string> files_;
};

}  // namespace skiff::jobs
