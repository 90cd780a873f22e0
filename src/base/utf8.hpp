#pragma once
// Decoding one UTF-8 sequence, strictly: the log encoder and the file list must agree on
// what counts as a character.

#include <cstddef>
#include <string_view>

namespace skiff {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point in `cp`;
// 0 when the bytes are no valid UTF-8 (stray continuation, overlong form, surrogate, too
// large, cut short) or `s` is empty.
inline std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  std::size_t len;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) len = 2, cp = lead & 0x1f, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3, cp = lead & 0x0f, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4, cp = lead & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether all of `s` is well-formed UTF-8 by the rule above.
inline bool isValidUtf8(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    std::size_t len = decodeUtf8(s, cp);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace skiff
