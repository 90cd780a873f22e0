#pragma once
// Where a command's words go and what its exit status says: shared by every command, and
// by the dispatcher that runs them.

#include <ostream>
#include <string>

namespace skiff::cli {

// 0: done (the job finished; a state was shown; a cancel was accepted); 1: the job failed,
// was refused or is unknown, or had already ended when a cancel came; 2: a usage error, or
// the service could not be reached or answered nonsense. A backup that a signal ended:
// 128 + the signal.
inline constexpr int exitOk = 0;
inline constexpr int exitJobFailed = 1;
inline constexpr int exitUsage = 2;

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool terminal;  // standard error is a terminal: show the progress line
};

// Prints the text as the client's one error line; gives `status`, for `return printError(...)`.
int printError(Console& console, const std::string& text, int status);

}  // namespace skiff::cli
