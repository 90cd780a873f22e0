#pragma once
// The commands of skiff, each from a parsed invocation to its exit status.

#include <ostream>

#include "cli/arguments.hpp"

namespace skiff::cli {

// 0: done (the job finished; a state was shown); 1: the job failed, was refused or is
// unknown; 2: a usage error, or the service could not be reached or answered nonsense.
inline constexpr int exitOk = 0;
inline constexpr int exitJobFailed = 1;
inline constexpr int exitUsage = 2;

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool terminal;  // standard error is a terminal: show the progress line
};

int runCommand(const Invocation& invocation, Console& console);

}  // namespace skiff::cli
