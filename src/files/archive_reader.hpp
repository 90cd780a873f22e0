#pragma once
// Reads a tar stream entry by entry as its bytes arrive, with libarchive: the stream comes from
// the guest, so it is parsed by a library made for hostile archives, never by hand. Memory stays
// that of libarchive's buffers and the source's, whatever the archive's size or entry count:
// every byte libarchive reads is counted as the source hands it over, against the stream's
// bound and, while a header is read, against the header's own, so that a header that never
// ends (endless extension blocks, a pax or long-name record claiming gigabytes) stops there
// rather than growing inside one call of libarchive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct archive;  // libarchive's, declared as it does

namespace skiff::files {

class ArchiveReader {
 public:
  // The next bytes of the stream, valid until the next call; empty at its end. A failure is
  // a broken stream (its text becomes the reader's).
  using Source = std::function<Result<std::string_view>()>;

  enum class Kind { file, symlink, hardlink, directory, fifo, other };
  struct Entry {
    std::string name;  // as the archive spells it
    Kind kind = Kind::other;
    std::int64_t size = -1;  // the header's data size; -1 when it gives none
    unsigned mode = 0;       // permission bits
  };
  struct Block {
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;  // where in the entry's data it belongs
  };

  // What one entry's header may take, extension blocks, pax records and long names included:
  // far beyond any a real archiver writes for a path.
  static constexpr std::uint64_t headerMost = std::uint64_t{1} << 20;

  explicit ArchiveReader(Source source);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry's header (the rest of the current entry's data is read through); none at
  // the archive's end marker. A failure: the bytes are no tar archive, or not a whole one, or
  // the header passed headerMost, or the entry is sparse (its map is refused: its file comes
  // another way).
  Result<std::optional<Entry>> next();
  // The current entry's next block of data; an empty block once its data has ended.
  Result<Block> read();
  // Bytes the source has handed over so far.
  std::uint64_t consumed() const { return consumed_; }
  // Once the source has handed over `most` bytes in all, the next read of it fails with `why`
  // instead (so at most one of its pieces past `most` is ever held). Unbounded until set.
  void bound(std::uint64_t most, const char* why) {
    bound_ = most;
    boundWhy_ = why;
  }

 private:
  static long onRead(struct archive*, void* self, const void** buffer);
  Failure failure() const;

  Source source_;
  struct archive* archive_ = nullptr;
  std::uint64_t consumed_ = 0;
  std::uint64_t bound_ = UINT64_MAX;
  const char* boundWhy_ = "";
  // While next() runs: where the current entry's data ends and the header after it may take
  // no more than headerMost.
  std::optional<std::uint64_t> headerEnd_;
  std::uint64_t dataLeft_ = 0;  // the current entry's data (padded) not yet read
  std::optional<std::string> sourceFailure_;
};

}  // namespace skiff::files
