#pragma once
// An in-memory byte buffer that takes one stream of a command's output.
//
// Output is held until the job ends, so each buffer keeps at most `bound` bytes: a
// command that prints without end must not exhaust the service's memory. Bytes past
// the bound are counted, not kept, and the owner decides what passing it means.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace skiff::jobs {

class MemoryBuffer {
 public:
  static constexpr std::size_t defaultBound = std::size_t{64} << 20;

  explicit MemoryBuffer(std::size_t bound = defaultBound) : bound_(bound) {}

  // Takes every byte; those past the bound are only counted.
  void Write(std::string_view bytes);
  // Bytes held.
  std::size_t Len() const { return data_.size(); }
  std::string String() const { return data_; }
  // The bytes held, without a copy; valid until the next Write.
  std::string_view view() const { return data_; }
  // Prints "closing buffer..." on standard output; the content stays.
  Result<void> Close();

  std::size_t bound() const { return bound_; }
  bool passedBound() const { return written_ > bound_; }
  // Every byte given to Write, kept or not.
  std::size_t written() const { return written_; }

 private:
  std::size_t bound_;
  std::size_t written_ = 0;
  std::string data_;
};

}  // namespace skiff::jobs
