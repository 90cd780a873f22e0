#pragma once
// Which entries of a guest's tar stream may land, and as which listed file. The stream only
// speeds the pull up: an entry that is not plainly one listed file, whole, is not landed from
// it, and its file is fetched the per-file way instead, so that what lands is what the per-file
// pull would land.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/archive_reader.hpp"

namespace skiff::files {

// Whether a listed path can be asked of the archiver: a clean absolute path (an archiver
// normalises the others its own way, and they are fetched per file).
bool streamable(std::string_view path);

class StreamEntries {
 public:
  // `paths` (views that must outlive this) by their index in the pull; `maxSize` bounds the
  // data of an entry that may land.
  StreamEntries(const std::vector<std::string_view>& paths, const std::vector<std::size_t>& indices,
                std::int64_t maxSize);

  enum class Verdict {
    land,     // a regular file, whole: land its data as `index`
    skip,     // not landed from the stream (an unlisted name, a link, a directory, ...)
    tooBig,   // a listed file bigger than the stream takes: fetched per file
    fifo,     // a listed FIFO: fails the pull, never fetched per file
  };
  struct Decision {
    Verdict verdict = Verdict::skip;
    std::size_t index = 0;
  };
  // The verdict on an entry's header. A name is taken once: a second entry of it is skipped.
  Decision judge(const ArchiveReader::Entry& entry);
  // Entries judged so far.
  std::size_t judged() const { return judged_; }

 private:
  std::unordered_map<std::string_view, std::size_t> byName_;  // the path without its leading "/"
  std::vector<bool> taken_;                                     // by position in the batch
  std::vector<std::size_t> indices_;
  std::int64_t maxSize_;
  std::size_t judged_ = 0;
};

}  // namespace skiff::files
