#pragma once
// Local wall-clock time in RFC 3339 form with whole seconds: 2026-12-15T08:19:50+01:00,
// or ...Z when the offset is zero.

#include <chrono>
#include <string>

namespace skiff::logging::detail {

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace skiff::logging::detail
