/*
 * Renders a value as unquoted text, appended to the caller's string so that one buffer can gather
 * many values.
 */
#include "logging/value.hpp"

#include <charconv>

namespace skiff::logging {

std::string Value::text() const {
  std::string out;
  appendText(out);
  return out;
}

void Value::appendText(std::string& out) const {
  if (auto* n = std::get_if<std::int64_t>(&v_)) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot fail and
    // its error goes unchecked.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
    out.append(digits, end);
  } else if (auto* b = std::get_if<bool>(&v_)) {
    out.append(*b ? "true" : "false");
  } else {
    out.append(textView());
  }
}

}  // namespace skiff::logging
