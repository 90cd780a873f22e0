/*
 * Walks text in place, sorting its lines into blank, path and invalid; the cursor's position and
 * end flag carry over between calls.
 */
#include "files/file_list.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace skiff::files {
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

}  // namespace

bool isBlank(std::string_view text) {
  std::size_t i = 0;
  char32_t c = 0;
  while (i < text.size()) {
    std::size_t len = decodeUtf8(text.substr(i), c);
    if (len == 0 || !isSpace(c)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> PathCursor::next() {
  while (!done_) {
    std::size_t end = output_.find('\n', at_);
    if (end == std::string_view::npos) {
      end = output_.size();
      done_ = true;
    }
    std::string_view piece = output_.substr(at_, end - at_);
    // After "/a\n" this is 3, the output's size, so the next piece is empty, counts as blank and
    // ends the walk.
    at_ = end + 1;
    if (isBlank(piece)) continue;
    // front() needs a non-empty piece, which the blank check ensures.
    if (piece.front() == '/') return piece;
    ++invalid_;
  }
  return std::nullopt;
}

}  // namespace skiff::files
