#pragma once
// Pause points for tests that kill the process at a chosen moment of a job's life. A build
// with SKIFF_FAULT_POINTS (test builds) pauses at the point that SKIFF_TEST_PAUSE_AT names:
// it writes the point's line on standard error, so that the test knows it is there, then
// blocks its thread for SKIFF_TEST_PAUSE_MS (default a minute). Any other build does
// nothing at all.

#include <string_view>

namespace skiff {

void pauseAt(std::string_view point);

}  // namespace skiff
