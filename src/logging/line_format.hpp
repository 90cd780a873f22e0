#pragma once
// The two text forms of a log line (plain for files and service managers, coloured for a
// terminal) and the order in which a line's fields appear.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"
#include "logging/value.hpp"

namespace skiff::logging::detail {

using FieldOrder = std::vector<const Field*>;

// Fills `out` with the fields of `context` and then `extra`, sorted by the bytes of their
// keys; of a repeated key only the last value stays. Cheapest when `context` is sorted.
void orderFields(const Fields& context, const Fields& extra, FieldOrder& out);

std::string_view levelName(Level level);

// Both format one line into the front of `buf`, grown as needed but never shrunk (so that
// a busy thread reuses it without clearing), and give the line's length.
std::size_t formatPlainLine(std::string& buf, std::chrono::system_clock::time_point now, Level level,
                            std::string_view msg, std::span<const Field* const> fields);

std::size_t formatTerminalLine(std::string& buf, std::chrono::seconds sinceStart, Level level,
                               std::string_view msg, std::span<const Field* const> fields);

}  // namespace skiff::logging::detail
