#pragma once
// What start-up's recovery of the jobs a gone process left running did, for its log line.

#include <cstddef>

namespace skiff::jobs {

struct Recovered {
  std::size_t jobs = 0;            // held by the store, now in the registry
  std::size_t interrupted = 0;     // were running
  std::size_t copiesStopped = 0;
  std::size_t copiesDeleted = 0;
  std::size_t namesRemoved = 0;    // linked by jobs cut short before all their names were
  std::size_t failedWrites = 0;    // interrupted jobs whose new outcome the store did not take
};

}  // namespace skiff::jobs
