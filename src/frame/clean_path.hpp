#pragma once
// The clean form of a request path, as the router demands it before the handler.

#include <string>
#include <string_view>

namespace skiff::frame {

// Rooted, without empty, "." or ".." segments; unlike base's lexicallyClean, a trailing
// slash is kept (except on "/"), since "/backup/" is another resource than "/backup".
std::string cleanRequestPath(std::string_view path);

}  // namespace skiff::frame
