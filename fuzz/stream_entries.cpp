// A guest's tar stream read as the stream pull reads it: libarchive behind ArchiveReader, the
// entries judged by StreamEntries, the data of each entry let land read through as the pull
// reads it. The whole input is the archive; it reaches the reader in pieces whose size its
// last byte picks (a real archive ends in zeros: one byte at a time).
//
// Properties: an entry lets land only as a listed path, exactly its name (no "..", no other
// spelling), each path at most once, only a regular file whose header gives a size within the
// bound (a FIFO only as the FIFO verdict); a landed entry's blocks are in order with no gap and
// never run past the header's size; the reader never claims more bytes than it was handed, and
// never takes more than one piece past the stream's bound (for half the inputs a third of the
// input, so that the bound is met inside headers and data alike).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/archive_reader.hpp"
#include "files/stream_entries.hpp"

namespace {

[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

constexpr std::int64_t maxSize = 4096;

const std::vector<std::string>& listed() {
  static const std::vector<std::string> paths = {
      "/d/a", "/d/b", "/d/empty", "/srv/x y", "/d/" + std::string(120, 'l'), "/d/link", "/d/hard", "/d/dir",
      "/d/sparse", "/d/../d/a", "/d/fifo"};
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[size - 1] % 97 * 37;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);

  std::vector<std::string_view> paths(listed().begin(), listed().end());
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < paths.size(); ++i) indices.push_back(i);
  skiff::files::StreamEntries entries(paths, indices, maxSize);

  std::size_t handed = 0;
  // Each piece in a buffer of its own, freed at the next call: a read past it shows.
  std::unique_ptr<char[]> current;
  skiff::files::ArchiveReader reader([&]() -> skiff::Result<std::string_view> {
    std::size_t n = std::min(piece, input.size() - handed);
    current.reset(new char[n ? n : 1]);
    std::memcpy(current.get(), input.data() + handed, n);
    handed += n;
    return std::string_view(current.get(), n);
  });

  // Unbounded for half the inputs, so that the rest of an archive is reached too.
  const std::uint64_t bound = (data[size - 1] & 1) ? size / 3 : size + 1;
  std::set<std::size_t> landed;
  for (int entryCount = 0; entryCount < 10000; ++entryCount) {
    reader.bound(bound, "bound");
    const std::uint64_t before = reader.consumed();
    auto entry = reader.next();
    check(reader.consumed() <= input.size());
    check(reader.consumed() <= std::max<std::uint64_t>(bound, before) + piece);
    if (!entry || !*entry) break;
    auto decision = entries.judge(**entry);
    if (decision.verdict == skiff::files::StreamEntries::Verdict::skip) continue;
    if (decision.verdict == skiff::files::StreamEntries::Verdict::fifo) {
      check((*entry)->kind == skiff::files::ArchiveReader::Kind::fifo);
      continue;
    }
    check(decision.index < paths.size());
    check(landed.insert(decision.index).second);
    std::string_view name = (*entry)->name;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    check("/" + std::string(name) == paths[decision.index]);
    check(paths[decision.index].find("/../") == std::string_view::npos);
    check((*entry)->kind == skiff::files::ArchiveReader::Kind::file && (*entry)->size >= 0);
    if (decision.verdict == skiff::files::StreamEntries::Verdict::tooBig) {
      check((*entry)->size > maxSize);
      continue;
    }
    check((*entry)->size <= maxSize);
    std::int64_t at = 0;
    for (;;) {
      auto block = reader.read();
      check(reader.consumed() <= std::max<std::uint64_t>(bound, before) + piece);
      if (!block || block->size == 0) break;
      // The pull lands only blocks in order and within the size; it checks, and so does this.
      if (block->offset != at || at + static_cast<std::int64_t>(block->size) > (*entry)->size) break;
      volatile char first = block->data[0], last = block->data[block->size - 1];
      (void)first;
      (void)last;
      at += static_cast<std::int64_t>(block->size);
    }
  }
  return 0;
}
