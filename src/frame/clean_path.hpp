#pragma once
// The clean form of a request path, as the router demands it before the handler.

#include <string>
#include <string_view>

namespace skiff::frame {

// Rooted, without empty, "." or ".." segments; a trailing slash is kept (except on "/").
std::string cleanPath(std::string_view path);

}  // namespace skiff::frame
