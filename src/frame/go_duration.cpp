#include "frame/go_duration.hpp"

#include <cstdint>
#include <limits>

namespace skiff::frame {
namespace {

constexpr std::uint64_t maxNanos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Longest names first where one begins another ("ms" before "m").
constexpr Unit units[] = {{"ns", 1},          {"us", 1000},          {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
                          {"ms", 1'000'000},  {"s", 1'000'000'000},  {"m", 60'000'000'000},
                          {"h", 3'600'000'000'000}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    // The whole part; digits past what fits make the value too large.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (whole > (maxNanos - (text[i] - '0')) / 10) return std::nullopt;
      whole = whole * 10 + (text[i] - '0');
    }
    bool hadWhole = i > 0;
    // The fraction, kept to as many digits as can matter (nanoseconds of an hour).
    std::uint64_t fraction = 0, scale = 1;
    bool hadFraction = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        hadFraction = true;
        if (scale < 1'000'000'000'000'000ULL) {
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hadWhole && !hadFraction) return std::nullopt;
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    if (!unit) return std::nullopt;  // a bare number, or an unknown unit
    text.remove_prefix(unit->name.size());

    if (whole > maxNanos / unit->nanos) return std::nullopt;
    std::uint64_t part = whole * unit->nanos;
    // fraction / scale of a unit, without overflow: both below 10^18, the unit below 4*10^12.
    long double extra = static_cast<long double>(fraction) * unit->nanos / scale;
    part += static_cast<std::uint64_t>(extra);
    if (part > maxNanos || total > maxNanos - part) return std::nullopt;
    total += part;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace skiff::frame
