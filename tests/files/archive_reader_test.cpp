// The reader and the stream's rules against archives no archiver writes: every byte libarchive
// reads counts against the bounds, whatever the header makes libarchive do within one read.

#include "files/archive_reader.hpp"

#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/wire_texts.hpp"
#include "files/stream_entries.hpp"
#include "hostile_tar.hpp"

namespace skiff::files {
namespace {

using hostile::gnuSparseExtensions;
using hostile::gnuSparseHeader;
using hostile::tarHeader;

// An archive's start, then `repeated` again and again up to `most` bytes in all (far past any
// bound, so a reader that does not count its bytes reads it all), then nothing.
ArchiveReader::Source endless(std::string start, std::string repeated, std::uint64_t most, std::uint64_t* handed) {
  return [start = std::move(start), repeated = std::move(repeated), most, handed]() -> Result<std::string_view> {
    const std::string& piece = *handed == 0 ? start : repeated;
    if (*handed >= most) return std::string_view{};
    *handed += piece.size();
    return std::string_view(piece);
  };
}

TEST(ArchiveReader, AHeaderOrAStreamPastItsBoundEndsTheStream) {
  constexpr std::uint64_t hugeStream = std::uint64_t{256} << 20;
  const std::string zeros(64 << 10, '\0');
  struct Case {
    const char* name;
    std::string start;
    std::string repeated;
    std::uint64_t bound;  // the stream's; none when 0
    const char* why;      // the reader's failure; any when empty
  };
  const Case cases[] = {
      {"endless GNU sparse map", gnuSparseHeader("h/a", true), gnuSparseExtensions(128), 0, wire::streamHeaderTooBig},
      {"huge long name", tarHeader("././@LongLink", 'L', hugeStream), std::string(64 << 10, 'n'), 0, ""},
      {"huge pax record", tarHeader("././@PaxHeader", 'x', hugeStream), std::string(64 << 10, 'p'), 0, ""},
      {"huge skipped data", tarHeader("h/zzz", '0', hugeStream), zeros, 8 << 20, wire::streamTooMuchUnlanded},
      {"sparse entry", gnuSparseHeader("h/a", false) + std::string(512, 'd'), zeros, 0, wire::streamSparseEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t handed = 0;
    ArchiveReader reader(endless(c.start, c.repeated, hugeStream, &handed));
    Result<std::optional<ArchiveReader::Entry>> entry = std::optional<ArchiveReader::Entry>{};
    for (int entries = 0; entries < 4; ++entries) {
      if (c.bound) reader.bound(c.bound, wire::streamTooMuchUnlanded);
      entry = reader.next();
      if (!entry || !*entry) break;
    }
    ASSERT_FALSE(entry) << "the stream was read to its end";
    if (*c.why) {
      EXPECT_EQ(entry.failure().text, c.why);
    }
    // Within one piece of the source past the bound that held it.
    const std::uint64_t most = (c.bound ? c.bound : ArchiveReader::headerMost) + (64 << 10) + 1024;
    EXPECT_LE(reader.consumed(), most);
    EXPECT_EQ(reader.consumed(), handed);
  }
}

// A listed FIFO is never asked of the daemon's file API (it hangs on one); the other kinds
// are left to the per-file pull, which lands them its own way.
TEST(StreamEntries, AListedFifoIsAVerdictOfItsOwn) {
  const std::vector<std::string_view> paths = {"/d/fifo", "/d/dev", "/d/dir", "/d/file", "/d/link"};
  const std::vector<std::size_t> indices = {0, 1, 2, 3, 4};
  StreamEntries entries(paths, indices, 1 << 20);
  struct Case {
    const char* name;
    ArchiveReader::Kind kind;
    StreamEntries::Verdict verdict;
  };
  const Case cases[] = {
      {"d/fifo", ArchiveReader::Kind::fifo, StreamEntries::Verdict::fifo},
      {"d/dev", ArchiveReader::Kind::other, StreamEntries::Verdict::skip},
      {"d/dir", ArchiveReader::Kind::directory, StreamEntries::Verdict::skip},
      {"d/file", ArchiveReader::Kind::file, StreamEntries::Verdict::land},
      {"d/link", ArchiveReader::Kind::symlink, StreamEntries::Verdict::skip},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    StreamEntries::Decision decision = entries.judge({cases[i].name, cases[i].kind, 10, 0644});
    EXPECT_EQ(decision.verdict, cases[i].verdict);
    if (decision.verdict != StreamEntries::Verdict::skip) {
      EXPECT_EQ(decision.index, i);
    }
  }
}

}  // namespace
}  // namespace skiff::files
