/*
 * Appends what still fits under the bound and counts every byte, so truncation stays detectable.
 */
#include "files/output_buffer.hpp"

#include <algorithm>

namespace skiff::files {

void OutputBuffer::write(std::string_view bytes) {
  written_ += bytes.size();
  std::size_t room = bound_ - std::min(bound_, data_.size());
  data_.append(bytes.substr(0, std::min(room, bytes.size())));
}

}  // namespace skiff::files
