#pragma once
// Reading an Accept header for one media type a route can offer besides its usual answer.

#include <string_view>

namespace skiff::frame {

// Whether `accept` names `type` itself (case-insensitive, parameters ignored) with a
// quality above zero. Wildcards ("*/*", "application/*") do not count: most clients send
// them by default, and their answer must stay the usual one.
bool acceptsExactly(std::string_view accept, std::string_view type);

}  // namespace skiff::frame
