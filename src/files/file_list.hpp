#pragma once
// Reads a command's standard output as the list of files to back up.
//
// The output can be up to its bound (64 MiB) of short lines, so the list is never built
// as strings: a cursor walks the output and yields views of its paths, and the output
// itself is the only copy.

#include <cstddef>
#include <optional>
#include <string_view>

namespace skiff::files {

// The pieces of the output between line feeds, in order. A piece that is blank once
// Unicode white space is trimmed is skipped; one that starts with "/" is a path, kept
// untrimmed (a trailing blank or carriage return is part of the name); any other piece is
// invalid and skipped.
class PathCursor {
 public:
  explicit PathCursor(std::string_view output) : output_(output) {}

  // The next path, or none at the end of the output. Valid while the output lives.
  std::optional<std::string_view> next();
  // Invalid pieces passed so far.
  std::size_t invalid() const { return invalid_; }

 private:
  std::string_view output_;
  std::size_t at_ = 0;
  bool done_ = false;
  std::size_t invalid_ = 0;
};

// True when `text` is empty or only Unicode white space; invalid UTF-8 is not blank.
bool isBlank(std::string_view text);

}  // namespace skiff::files
