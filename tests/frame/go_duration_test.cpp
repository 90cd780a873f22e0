// JOB_TIMEOUT's syntax: what a Go service would take, and nothing else.

#include "frame/go_duration.hpp"

#include <gtest/gtest.h>

namespace skiff::frame {
namespace {

using namespace std::chrono_literals;

// Feeds each text to parseGoDuration and expects either the exact length in nanoseconds or
// nullopt, so 1.5h and 90min compare equal.
TEST(GoDuration, ReadsWhatGoReadsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // The hour pair brackets overflow: 64-bit nanoseconds hold about 2562047.79 hours, so 2562047h
  // fits and 2562048h must be refused rather than wrap. Signs, blanks and numbers without a unit
  // are refused too, even a plain 0.
  const Case cases[] = {
      {"45s", 45s},
      {"90m", 90min},
      {"2h30m", 150min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"1h0m0s", 1h},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m30s500ms", 90500ms},
      {"10us", 10us},
      {"7ns", 7ns},
      {"2\xC2\xB5s", 2us},
      {"2562047h", 2562047h},
      {"", std::nullopt},
      {"90", std::nullopt},
      {"0", std::nullopt},
      {"-5s", std::nullopt},
      {"+5s", std::nullopt},
      {"5 s", std::nullopt},
      {" 5s", std::nullopt},
      {"5S", std::nullopt},
      {"5d", std::nullopt},
      {"h", std::nullopt},
      {".s", std::nullopt},
      {"1h30", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGoDuration(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace skiff::frame
