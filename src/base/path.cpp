/*
 * Works on the text alone and never asks the file system, so symbolic links are not followed.
 * joinPath and dirPath assemble raw text and leave the tidying to lexicallyClean; baseName does
 * not clean, so "a/.." gives "..".
 */
#include "base/path.hpp"

#include <vector>

namespace skiff {

std::string lexicallyClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." of a relative path, which cannot be resolved
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // Only a name can be popped, never a kept "..": "a/../../b" becomes "../b". Above the root it
    // is dropped: "/../a" becomes "/a".
    if (part == "..") {
      if (parts.size() > dotdots)
        parts.pop_back();
      else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto element : elements) {
    // An empty first element would otherwise add a leading slash and root a relative path.
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return lexicallyClean(joined);
}

// Everything before the last element, cleaned.
std::string dirPath(std::string_view path) {
  auto slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/" rather than "."; "a/b/" gives "a/b".
  return lexicallyClean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace skiff
