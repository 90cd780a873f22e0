#pragma once
// Local wall-clock time in RFC 3339 form with whole seconds: 2026-12-15T08:19:50+01:00,
// or ...Z when the offset is zero.

#include <chrono>

namespace skiff::logging::detail {

constexpr std::size_t kLocalTimeMax = 48;

// Writes at most kLocalTimeMax bytes at `out`; gives the end of what it wrote.
char* writeLocalTime(char* out, std::chrono::system_clock::time_point t);

}  // namespace skiff::logging::detail
