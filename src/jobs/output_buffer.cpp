/*
 * Keeps a stream's first bytes and counts them all.
 */
#include "jobs/memory_buffer.hpp"

#include <algorithm>
#include <cstdio>

namespace skiff::jobs {

void MemoryBuffer::Write(std::string_view bytes) {
  written_ += bytes.size();
  // With bound 10 and 8 held, room is 2: a 5-byte write keeps 2.
  std::size_t room = bound_ - std::min(bound_, data_.size());
  data_.append(bytes.substr(0, std::min(room, bytes.size())));
}

Result<void> MemoryBuffer::Close() {
  std::fputs("closing buffer...\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace skiff::jobs
