#pragma once
// The wall-clock time at which the process started, as the terminal form counts from it.

#include <chrono>

namespace skiff::logging::detail {

std::chrono::system_clock::time_point processStart();

}  // namespace skiff::logging::detail
