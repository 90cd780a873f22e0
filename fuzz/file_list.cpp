// The command output read as a file list.
//
// Properties: every yielded path starts with '/', holds no line feed and is one whole piece
// of the output between line feeds, in order; yielded + invalid + blank pieces = all pieces
// (blank: only Unicode white space, by a reference decision written here); the end stays the
// end. The cursor works on a copy of exactly `size` bytes, so ASan sees any read past it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "files/file_list.hpp"

namespace {

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

bool referenceSpace(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool referenceBlank(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t len = skiff::decodeUtf8(s, c);
    if (len == 0 || !referenceSpace(c)) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input, with no terminator behind it.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  std::string_view output(copy.get(), size);

  // The pieces between line feeds, split here independently of the cursor.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) {
      pieces.push_back(output.substr(pos));
      break;
    }
    pieces.push_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string_view> expected;
  std::size_t blank = 0, invalid = 0;
  for (auto piece : pieces) {
    if (referenceBlank(piece))
      ++blank;
    else if (piece.front() == '/')
      expected.push_back(piece);
    else
      ++invalid;
  }

  skiff::files::PathCursor cursor(output);
  std::size_t yielded = 0;
  while (auto path = cursor.next()) {
    check(yielded < expected.size());
    check(!path->empty() && path->front() == '/');
    check(path->find('\n') == std::string_view::npos);
    // A view into the output itself, the very piece expected.
    check(path->data() == expected[yielded].data() && path->size() == expected[yielded].size());
    check(!skiff::files::isBlank(*path));
    ++yielded;
  }
  check(yielded == expected.size());
  check(cursor.invalid() == invalid);
  check(yielded + cursor.invalid() + blank == pieces.size());
  check(!cursor.next());
  check(cursor.invalid() == invalid);
  return 0;
}
