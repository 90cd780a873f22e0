#pragma once
// Reads a tar stream entry by entry as its bytes arrive, with libarchive: the stream comes from
// the guest, so it is parsed by a library made for hostile archives, never by hand. Memory stays
// that of libarchive's buffers and the source's, whatever the archive's size or entry count.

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

  enum class Kind { file, symlink, hardlink, directory, other };
  struct Entry {
    std::string name;  // as the archive spells it
    Kind kind = Kind::other;
    std::int64_t size = -1;  // the header's data size; -1 when it gives none
    unsigned mode = 0;       // permission bits
    bool sparse = false;
  };
  struct Block {
    const char* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;  // where in the entry's data it belongs
  };

  explicit ArchiveReader(Source source);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry's header (the rest of the current entry's data is read through); none at
  // the archive's end marker. A failure: the bytes are no tar archive, or not a whole one.
  Result<std::optional<Entry>> next();
  // The current entry's next block of data; an empty block once its data has ended.
  Result<Block> read();
  // Bytes the source has handed over so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  static long onRead(struct archive*, void* self, const void** buffer);
  Failure failure() const;

  Source source_;
  struct archive* archive_ = nullptr;
  std::uint64_t consumed_ = 0;
  std::optional<std::string> sourceFailure_;
};

}  // namespace skiff::files
