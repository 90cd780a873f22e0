#include "files/stream_entries.hpp"

#include "base/path.hpp"

namespace skiff::files {

bool streamable(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && skiff::lexicallyClean(path) == path;
}

StreamEntries::StreamEntries(const std::vector<std::string_view>& paths, const std::vector<std::size_t>& indices,
                             std::int64_t maxSize)
    : taken_(indices.size(), false), indices_(indices), maxSize_(maxSize) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    std::string_view path = paths.at(indices[i]);
    if (!streamable(path)) continue;
    // A name listed twice is landed by neither: the per-file pull decides what it means.
    auto [at, inserted] = byName_.emplace(path.substr(1), i);
    if (!inserted) taken_[at->second] = true;
  }
}

StreamEntries::Decision StreamEntries::judge(const ArchiveReader::Entry& entry) {
  ++judged_;
  // Archivers store absolute paths without their leading "/"; a name that kept it is the same.
  std::string_view name = entry.name;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  auto found = byName_.find(name);
  if (found == byName_.end() || taken_[found->second]) return {};
  taken_[found->second] = true;  // whatever comes of it, the name's one entry has been seen
  // The daemon's file API never answers for a FIFO: it is not asked.
  if (entry.kind == ArchiveReader::Kind::fifo) return {Verdict::fifo, indices_[found->second]};
  // Only a plain regular file lands from the stream; a link lands as the per-file pull lands it.
  if (entry.kind != ArchiveReader::Kind::file || entry.size < 0) return {};
  if (entry.size > maxSize_) return {Verdict::tooBig, indices_[found->second]};
  return {Verdict::land, indices_[found->second]};
}

}  // namespace skiff::files
