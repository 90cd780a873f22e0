/*
 * Builds tar records as 512-byte strings, each field written at its fixed offset. The sparse
 * header patches its map into a plain header, so its checksum is taken again after the last
 * change.
 */
#include "hostile_tar.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace skiff::files::hostile {
namespace {

// An octal field of `width` bytes: digits, then a NUL.
void octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
  // The NUL takes the last byte: 0644 in a width of 8 becomes "0000644".
  std::snprintf(block.data() + at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void checksum(std::string& block) {
  // The sum counts its own field as eight spaces, so a block already summed can be summed again.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  block[155] = ' ';
}

// A sparse map entry (offset and length, 12 bytes each) at `at`.
void mapEntry(std::string& block, std::size_t at, std::uint64_t offset, std::uint64_t length) {
  octal(block, at, 12, offset);
  octal(block, at + 12, 12, length);
}

}  // namespace

std::string tarHeader(std::string_view name, char type, std::uint64_t size) {
  std::string block(512, '\0');
  // Stopping at 99 bytes keeps a NUL at the end of the 100-byte name field.
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 99));
  octal(block, 100, 8, 0644);
  octal(block, 108, 8, 0);
  octal(block, 116, 8, 0);
  octal(block, 124, 12, size);
  octal(block, 136, 12, 0);
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar  ", 8);  // GNU's magic and version
  checksum(block);
  return block;
}

std::string gnuSparseHeader(std::string_view name, bool extended) {
  std::string block = tarHeader(name, 'S', extended ? 0 : 512);
  mapEntry(block, 386, 0, extended ? 0 : 512);
  block[482] = extended ? 1 : 0;
  octal(block, 483, 12, 4096);  // the file's real size
  checksum(block);
  return block;
}

std::string gnuSparseExtensions(std::size_t count) {
  std::string block(512, '\0');
  // 21 entries of 24 bytes fill bytes 0 to 503, just short of the continuation flag at 504.
  for (std::size_t i = 0; i < 21; ++i) mapEntry(block, i * 24, 0, 0);
  block[504] = 1;
  std::string out;
  out.reserve(count * 512);
  for (std::size_t i = 0; i < count; ++i) out += block;
  return out;
}

}  // namespace skiff::files::hostile
