#pragma once
// Takes one stream of a command's output, up to a bound.
//
// Output is held until the job ends, so each buffer keeps at most `bound` bytes: a
// command that prints without end must not exhaust the service's memory. Bytes past the
// bound are counted, not kept, and the owner decides what passing it means.

#include <cstddef>
#include <string>
#include <string_view>

namespace skiff::files {

class OutputBuffer {
 public:
  static constexpr std::size_t defaultBound = std::size_t{64} << 20;

  explicit OutputBuffer(std::size_t bound = defaultBound) : bound_(bound) {}

  // Takes every byte; those past the bound are only counted.
  void write(std::string_view bytes);
  // The bytes held; valid until the next write.
  std::string_view view() const { return data_; }
  std::size_t size() const { return data_.size(); }

  std::size_t bound() const { return bound_; }
  bool passedBound() const { return written_ > bound_; }
  // Every byte given to write, kept or not.
  std::size_t written() const { return written_; }

 private:
  std::size_t bound_;
  std::size_t written_ = 0;
  std::string data_;
};

}  // namespace skiff::files
