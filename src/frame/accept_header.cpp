/*
 * Walks the Accept value entry by entry and returns true at the first that names the type and has
 * no parameter giving it a zero quality.
 */
#include "frame/accept_header.hpp"

#include <algorithm>
#include <cctype>

namespace skiff::frame {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, since std::equal would otherwise read past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "q=0", "q=0.0", "q=0.000": the client refuses the type.
bool refused(std::string_view parameter) {
  auto eq = parameter.find('=');
  if (eq == std::string_view::npos || !equalNoCase(trim(parameter.substr(0, eq)), "q")) return false;
  std::string_view q = trim(parameter.substr(eq + 1));
  if (q.empty() || q.front() != '0') return false;
  // "0.000" holds nothing but zeros and dots, so it refuses; the 5 in "0.5" keeps the type wanted.
  return q.find_first_not_of("0.") == std::string_view::npos;
}

}  // namespace

bool acceptsExactly(std::string_view accept, std::string_view type) {
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    auto semicolon = range.find(';');
    if (!equalNoCase(trim(range.substr(0, semicolon)), type)) continue;
    bool wanted = true;
    while (semicolon != std::string_view::npos) {
      range = range.substr(semicolon + 1);
      semicolon = range.find(';');
      if (refused(range.substr(0, semicolon))) wanted = false;
    }
    // A refused entry does not end the search: "a/b;q=0, a/b" still gives true through its second
    // entry.
    if (wanted) return true;
  }
  return false;
}

}  // namespace skiff::frame
