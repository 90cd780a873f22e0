#pragma once
// A program run as a child of a test: standard input and output on /dev/null, standard
// error into a file. Killed at scope end if it still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace skiff::test {

class ChildProcess {
 public:
  enum class Environment { exactly, overThisProcess };

  // With Environment::exactly the child gets `env` plus a plain PATH and nothing else;
  // otherwise `env` is laid over this process's environment.
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& stderrPath, Environment mode);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // Waits for the child to end; its exit status (-1 for a signal), or nothing when it did
  // not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A loopback TCP port nobody listens on right now.
unsigned short freePort();

}  // namespace skiff::test
