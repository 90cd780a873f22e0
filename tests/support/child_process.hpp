#pragma once
// Programs and forked copies of the test run as its children.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skiff::test {

// A program run as a child of a test. Killed at scope end if it still runs.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    // Lay `env` over this process's environment instead of giving the child only `env`.
    bool overThisEnvironment = false;
    int stdoutFd = -1;  // -1: /dev/null
    int stderrFd = -1;  // -1: /dev/null
    std::optional<uid_t> uid;  // run as this user
    std::optional<rlim_t> descriptorLimit;  // RLIMIT_NOFILE, soft and hard, so the child cannot raise it
    std::vector<std::string> args;  // after the program's own name
  };

  ChildProcess(const std::string& program, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  pid_t pid() const { return pid_; }
  // Waits for the child to end; its exit status (-1 for a signal), or nothing when it did
  // not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `body` in a forked copy of this process, which exits with 0 when `body` returns;
// gives the copy's exit status (-1 for a signal).
int runForked(const std::function<void()>& body);

// A loopback TCP port nobody listens on right now.
unsigned short freePort();

}  // namespace skiff::test
