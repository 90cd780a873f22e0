/*
 * Cuts the output at line feeds and sorts the pieces into blank, absolute or invalid. Blankness is
 * judged by decoding a piece as UTF-8, one code point at a time, up to the first that is malformed
 * or not a space.
 */
#include "jobs/file_list.hpp"

#include <cstdint>

namespace skiff::jobs {
namespace {

bool isSpace(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at `i`; gives false for a malformed one.
bool decode(std::string_view s, std::size_t& i, std::uint32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) return false;
    c = (c << 6) | (cb & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past 0x10FFFF: C0 A0 gives 0x20 from two bytes,
  // below their minimum of 0x80, so it doesn't pass as a space.
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += len;
  return true;
}

}  // namespace

bool isBlank(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < text.size())
    if (!decode(text, i, c) || !isSpace(c)) return false;
  return true;
}

FileList readFileList(std::string_view output) {
  FileList list;
  std::size_t start = 0;
  // With start equal to the size, a last empty piece is read and skipped as blank; end + 1 then
  // exceeds the size and ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    if (!isBlank(piece)) {
      if (piece.front() == '/')
        list.paths.emplace_back(piece);
      else
        ++list.invalid;
    }
    start = end + 1;
  }
  return list;
}

}  // namespace skiff::jobs
