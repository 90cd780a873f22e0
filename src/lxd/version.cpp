#include "lxd/version.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace skiff::lxd {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "_", "-" and "+" become "."; each run of text (neither "." nor digit) is set off by
// dots of its own; repeated dots collapse; the result is split at ".".
std::vector<std::string> versionParts(std::string_view version) {
  std::string marked;
  bool inText = false;
  for (char c : version) {
    if (c == '_' || c == '-' || c == '+') c = '.';
    bool text = c != '.' && !isDigit(c);
    if (text != inText) marked += '.';
    marked += c;
    inText = text;
  }
  if (inText) marked += '.';

  std::string collapsed;
  for (char c : marked) {
    if (c == '.' && !collapsed.empty() && collapsed.back() == '.') continue;
    collapsed += c;
  }

  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto dot = collapsed.find('.', start);
    parts.push_back(collapsed.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

long long partNumber(const std::string& part) {
  if (part.empty()) return 0;
  if (isDigit(part[0])) {
    // A run of digits, since the marking keeps digits and text apart; a value
    // too large for the type saturates rather than failing.
    long long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
    if (ec == std::errc() && end == part.data() + part.size()) return value;
  }
  if (part == "dev") return -6;
  if (part == "alpha" || part == "a") return -5;
  if (part == "beta" || part == "b") return -4;
  if (part == "RC" || part == "rc") return -3;
  if (part == "#") return -2;
  if (part == "p" || part == "pl") return 1;
  return -7;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  auto count = std::max(left.size(), right.size());
  static const std::string missing;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& l = i < left.size() ? left[i] : missing;
    const std::string& r = i < right.size() ? right[i] : missing;
    if (l == r) continue;
    auto ln = partNumber(l);
    auto rn = partNumber(r);
    if (ln != rn) return ln < rn ? -1 : 1;
  }
  return 0;
}

}  // namespace skiff::lxd
