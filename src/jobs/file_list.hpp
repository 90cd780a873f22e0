#pragma once
// Reads a command's standard output as the list of files to back up.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skiff::jobs {

struct FileList {
  std::vector<std::string> paths;  // in output order, exactly as printed
  std::size_t invalid = 0;         // pieces that were neither blank nor absolute
};

// Splits at line feeds. A piece that is blank once Unicode white space is trimmed is
// skipped; one that starts with "/" is kept untrimmed (a trailing blank or carriage
// return is part of the name); any other piece is counted as invalid and skipped.
FileList readFileList(std::string_view output);

// True when `text` is empty or only Unicode white space; invalid UTF-8 is not blank.
bool isBlank(std::string_view text);

}  // namespace skiff::jobs
