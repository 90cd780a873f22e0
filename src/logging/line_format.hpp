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

// Each formatter below writes one line into the front of `buf`, grown as needed but never
// shrunk (so that a busy thread reuses it without clearing), and gives the line's length.
std::size_t formatPlainLine(std::string& buf, std::chrono::system_clock::time_point now, Level level,
                            std::string_view msg, std::span<const Field* const> fields);

// A log context's fields in the plain form, written once when the context is made: each
// " key=value" segment of the sorted fields, one after another. segmentEnds[i] is where the
// segment of the context's i-th field ends.
struct RenderedContext {
  std::string text;
  std::vector<std::size_t> segmentEnds;
};

// `fields` must be sorted by key without repeats, as a log context keeps them.
RenderedContext renderContext(const Fields& fields);

// The plain form of a line through a rendered context: `extra` (sorted, without repeats) is
// merged into the context's segments, a key of `extra` replacing the context's.
std::size_t formatPlainLine(std::string& buf, std::chrono::system_clock::time_point now, Level level,
                            std::string_view msg, const Fields& context, const RenderedContext& rendered,
                            std::span<const Field* const> extra);

std::size_t formatTerminalLine(std::string& buf, std::chrono::seconds sinceStart, Level level,
                               std::string_view msg, std::span<const Field* const> fields);

}  // namespace skiff::logging::detail
