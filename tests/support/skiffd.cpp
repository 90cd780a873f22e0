/*
 * Runs the skiffd binary as a child whose standard error goes into a LogCapture, and lets tests
 * wait for its port or its log. The waits on port and log poll through pollUntil, while waitExit
 * is left to the child process. linesOf picks a request's lines by their parsed reqID field, and
 * waitForLine searches only those.
 */
#include "skiffd.hpp"

#include <thread>

#include "http_client.hpp"
#include "lab.hpp"

namespace skiff::test {
namespace {

ChildProcess::Options skiffdOptions(std::map<std::string, std::string> env, bool overThisEnvironment, int stderrFd,
                                   std::optional<rlim_t> descriptorLimit) {
  // Without the overlay the child gets nothing but `env`, so a search path is supplied;
  // try_emplace leaves a caller's own PATH alone.
  if (!overThisEnvironment) env.try_emplace("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  return {.env = std::move(env),
          .overThisEnvironment = overThisEnvironment,
          .stderrFd = stderrFd,
          .descriptorLimit = descriptorLimit};
}

// Polls `done` until it holds or the deadline passes.
template <class Done>
bool pollUntil(std::chrono::milliseconds limit, std::chrono::milliseconds every, Done done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so the condition is tried at least once even with a limit of
    // zero.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace

// The child is given stderr_'s descriptor, so that member must be constructed before process_.
Skiffd::Skiffd(const std::map<std::string, std::string>& env, bool overThisEnvironment,
               std::optional<rlim_t> descriptorLimit)
    : process_(skiffdPath(), skiffdOptions(env, overThisEnvironment, stderr_.fd(), descriptorLimit)) {}

std::optional<int> Skiffd::waitExit(std::chrono::milliseconds limit) { return process_.waitExit(limit); }

bool Skiffd::waitListening(unsigned short port, std::chrono::milliseconds limit) {
  bool ended = false;
  bool listening = pollUntil(limit, std::chrono::milliseconds(50), [&] {
    try {
      // Connecting is proof enough; no request is sent, and the probe closes at once.
      HttpConnection probe(port);
      return true;
    } catch (const std::exception&) {
      // Reporting true for a dead process stops the polling early; `ended` then keeps that from
      // passing as listening.
      ended = !running();
      return ended;
    }
  });
  return listening && !ended;
}

bool Skiffd::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  pollUntil(limit, std::chrono::milliseconds(20), [&] { return log().find(text) != std::string::npos || !running(); });
  // Looks once more because the polling also stops when the process ends, and its last words may
  // have been written just before.
  return log().find(text) != std::string::npos;
}

std::vector<std::string> Skiffd::linesOf(const std::string& reqId) const {
  std::vector<std::string> lines;
  for (auto& line : stderr_.lines()) {
    auto fields = logFields(line);
    // The fields are copies of the text, so the line can be moved out while `id` is still in use.
    if (auto id = fields.find("reqID"); id != fields.end() && id->second == reqId) lines.push_back(std::move(line));
  }
  return lines;
}

bool Skiffd::waitForLine(const std::string& reqId, const std::string& needle, std::chrono::milliseconds limit) const {
  // Watches only the log: if the process ends without writing the line, the wait runs to its
  // limit.
  return pollUntil(limit, std::chrono::milliseconds(100), [&] { return lineIndex(linesOf(reqId), needle) >= 0; });
}

std::map<std::string, std::string> skiffdEnv(const TempDir& conf, const TempDir& dest, unsigned short port) {
  // HOME and LXD_CONF both point at the test's folder, so the client configuration of the user
  // running the tests is not picked up.
  return {{"HOME", conf.path()}, {"LXD_CONF", conf.path()}, {"LXD_DIR", lxdDir()},
          {"FILE_DESTINATION", dest.path()}, {"PORT", std::to_string(port)}};
}

}  // namespace skiff::test
