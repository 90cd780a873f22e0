#include "base/fault_point.hpp"

#ifdef SKIFF_FAULT_POINTS
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/wire_texts.hpp"
#endif

namespace skiff {

#ifdef SKIFF_FAULT_POINTS
void pauseAt(std::string_view point) {
  // Read once: the environment does not change while the process runs.
  static const std::string wanted = [] {
    const char* value = std::getenv("SKIFF_TEST_PAUSE_AT");
    return std::string(value ? value : "");
  }();
  static const long pauseMs = [] {
    const char* value = std::getenv("SKIFF_TEST_PAUSE_MS");
    return value ? std::atol(value) : 60'000L;
  }();
  if (wanted.empty() || point != wanted) return;
  std::string line = wire::faultPointReached(point);
  // One write of the whole line, straight to the descriptor: the test reads it as it comes.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
}
#else
void pauseAt(std::string_view) {}
#endif

}  // namespace skiff
