#pragma once
// The help texts, in the layout of the lxc client: Description, Usage, Commands or Flags.

#include <string>
#include <string_view>

namespace skiff::cli {

// The help of one command, or the general help for an empty or unknown topic.
std::string helpText(std::string_view topic);

}  // namespace skiff::cli
