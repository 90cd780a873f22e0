#pragma once
// The skiffd binary under test, run as a child of the test with its standard error caught.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace skiff::test {

class Skiffd {
 public:
  // Starts skiffd with exactly `env` and a plain PATH as its environment, or, with
  // `overThisEnvironment`, with `env` laid over this process's environment; with
  // `descriptorLimit`, under that RLIMIT_NOFILE (soft and hard).
  explicit Skiffd(const std::map<std::string, std::string>& env, bool overThisEnvironment = false,
                  std::optional<rlim_t> descriptorLimit = std::nullopt);
  ~Skiffd() = default;  // kills it if it still runs
  Skiffd(const Skiffd&) = delete;
  Skiffd& operator=(const Skiffd&) = delete;

  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Waits for the process to end; its exit status, or nothing when it did not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until a connection to `port` on loopback is taken; false when the process ended
  // or time ran out.
  bool waitListening(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Everything written on standard error so far.
  std::string log() const { return stderr_.text(); }
  // Waits until standard error holds `text`; false when the process ended or time ran out.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The lines of one request (its reqID field).
  std::vector<std::string> linesOf(const std::string& reqId) const;
  // Waits for a line of the request that contains `needle`.
  bool waitForLine(const std::string& reqId, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  LogCapture stderr_;
  ChildProcess process_;
};

// The environment of a skiffd that reaches the lab's LXD through the built-in local remote:
// `conf` as HOME and LXD_CONF, the lab daemon's LXD_DIR, `dest` as FILE_DESTINATION.
std::map<std::string, std::string> skiffdEnv(const TempDir& conf, const TempDir& dest, unsigned short port);

}  // namespace skiff::test
