#pragma once
// Lexical path handling for local paths and paths inside containers, as the lxc client does it.

#include <initializer_list>
#include <string>
#include <string_view>

namespace skiff {

// Repeated slashes merged, "." and ".." resolved, no trailing slash but for the root;
// an empty path gives ".", a relative one stays relative. (The router cleans request
// paths by its own rule: frame's cleanRequestPath.)
std::string lexicallyClean(std::string_view path);
// The non-empty elements joined with "/", cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);
// Everything before the last element, cleaned.
std::string dirPath(std::string_view path);
// The last element after trailing slashes are dropped: "/" for a path of slashes only,
// "." for an empty path.
std::string baseName(std::string_view path);

}  // namespace skiff
