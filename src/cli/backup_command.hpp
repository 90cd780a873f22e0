#pragma once
// `skiff backup`: post a job, wait for its outcome, and cancel it when a signal ends the wait.

#include "cli/arguments.hpp"
#include "cli/console.hpp"

namespace skiff::cli {

// How long an interrupted backup waits for its cancel to be accepted.
inline constexpr std::chrono::seconds cancelGrace{2};

// The job's exit status (as console.hpp), or 128 + the signal that interrupted it.
int runBackup(const Invocation& backup, Console& console);

}  // namespace skiff::cli
