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
// keys; of a repeated key only the last value stays.
void orderFields(const Fields& context, const Fields& extra, FieldOrder& out);

// Appends `text` bare when it is empty or made only of letters, digits and - . _ / @ ^ +;
// otherwise double-quoted with escapes.
void appendQuoted(std::string& out, std::string_view text);

std::string_view levelName(Level level);

void appendPlainLine(std::string& out, std::chrono::system_clock::time_point now, Level level,
                     std::string_view msg, std::span<const Field* const> fields);

void appendTerminalLine(std::string& out, std::chrono::seconds sinceStart, Level level,
                        std::string_view msg, std::span<const Field* const> fields);

}  // namespace skiff::logging::detail
