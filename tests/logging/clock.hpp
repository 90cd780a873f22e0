#pragma once
// Time for the logging tests: a time zone set for one test, and fixed instants.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <map>
#include <string>

#include "../support/scoped_env.hpp"

namespace skiff::logging::test {

// Sets TZ for the life of the object and restores the previous setting.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"TZ", tz}});
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<skiff::test::ScopedEnv> env_;
};

inline std::chrono::system_clock::time_point at(std::int64_t unixSeconds, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(millis));
}

}  // namespace skiff::logging::test
