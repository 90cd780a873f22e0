#include "files/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

#include "base/wire_texts.hpp"

namespace skiff::files {

ArchiveReader::ArchiveReader(Source source) : source_(std::move(source)), archive_(archive_read_new()) {
  // Tar alone, no filters: the archiver is asked for plain tar, and a guest that answers with
  // anything else (compressed, cpio, zip) is not followed there.
  archive_read_support_format_tar(archive_);
  // Forced rather than bid for: an archive of no entries is only its end marker, which a bid
  // would not recognise.
  archive_read_set_format(archive_, ARCHIVE_FORMAT_TAR);
  archive_read_open(archive_, this, nullptr, &ArchiveReader::onRead, nullptr);
}

ArchiveReader::~ArchiveReader() { archive_read_free(archive_); }

long ArchiveReader::onRead(struct archive* archive, void* self, const void** buffer) {
  auto* reader = static_cast<ArchiveReader*>(self);
  Result<std::string_view> bytes = reader->source_();
  if (!bytes) {
    reader->sourceFailure_ = bytes.failure().text;
    archive_set_error(archive, EIO, "%s", bytes.failure().text.c_str());
    return -1;
  }
  *buffer = bytes->data();
  reader->consumed_ += bytes->size();
  return static_cast<long>(bytes->size());
}

Failure ArchiveReader::failure() const {
  if (sourceFailure_) return fail(*sourceFailure_);
  const char* text = archive_error_string(archive_);
  return fail(text ? text : wire::notTarArchive);
}

Result<std::optional<ArchiveReader::Entry>> ArchiveReader::next() {
  struct archive_entry* header = nullptr;
  int status = archive_read_next_header(archive_, &header);
  if (status == ARCHIVE_EOF) return std::optional<Entry>{};
  // A warning (an odd character set, say) still leaves a readable header.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failure();
  Entry entry;
  if (const char* name = archive_entry_pathname(header)) entry.name = name;
  if (archive_entry_hardlink(header) != nullptr) {
    entry.kind = Kind::hardlink;
  } else {
    switch (archive_entry_filetype(header)) {
      case AE_IFREG: entry.kind = Kind::file; break;
      case AE_IFLNK: entry.kind = Kind::symlink; break;
      case AE_IFDIR: entry.kind = Kind::directory; break;
      default: entry.kind = Kind::other; break;
    }
  }
  if (archive_entry_size_is_set(header)) entry.size = archive_entry_size(header);
  entry.mode = static_cast<unsigned>(archive_entry_perm(header)) & 07777;
  entry.sparse = archive_entry_sparse_count(header) > 0;
  return std::optional<Entry>{std::move(entry)};
}

Result<ArchiveReader::Block> ArchiveReader::read() {
  Block block;
  const void* data = nullptr;
  la_int64_t offset = 0;
  int status = archive_read_data_block(archive_, &data, &block.size, &offset);
  if (status == ARCHIVE_EOF) return Block{};
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failure();
  block.data = static_cast<const char*>(data);
  block.offset = offset;
  return block;
}

}  // namespace skiff::files
