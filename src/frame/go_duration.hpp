#pragma once
// Durations as operators write them for Go services: "90m", "2h30m", "1.5h", "300ms".

#include <chrono>
#include <optional>
#include <string_view>

namespace skiff::frame {

// One or more <number><unit> parts (number: digits with an optional fraction; unit: ns,
// us, µs, ms, s, m, h), summed. No sign and no bare number; nothing when the text is no
// such duration or passes what 64 bits of nanoseconds hold.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

}  // namespace skiff::frame
