#pragma once
// Sends log lines to the systemd journal over its native protocol.

#include <span>
#include <string_view>

#include "base/result.hpp"
#include "logging/level.hpp"
#include "logging/value.hpp"

namespace skiff::logging {

class JournalSink {
 public:
  // One line becomes one entry: PRIORITY, MESSAGE, then one field per log field, named by
  // its key in upper case and valued by its unquoted text. Safe to call from any thread.
  Result<void> send(Level level, std::string_view msg, std::span<const Field* const> fields) const;
};

namespace detail {
// The journal field name for a log key: upper-cased. A name the journal would drop
// (other than A-Z, 0-9 and _, leading _ or digit, longer than 64) is mended, not lost.
void appendJournalName(std::string& out, std::string_view key);
}  // namespace detail

}  // namespace skiff::logging
