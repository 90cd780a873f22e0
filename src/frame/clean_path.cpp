/*
 * Splits the path at slashes onto a stack of segments, which ".." pops, then joins what is left:
 * "/a/./b/../c/" becomes "/a/c/".
 */
#include "frame/clean_path.hpp"

#include <vector>

namespace skiff::frame {

std::string cleanRequestPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();  // ".." at the root stays at the root
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string clean;
  for (auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // A non-empty clean means path had at least one segment, so back() has a character to read.
  if (path.back() == '/') clean += '/';
  return clean;
}

}  // namespace skiff::frame
