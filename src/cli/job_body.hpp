#pragma once
// The JSON job that `skiff backup` posts, in the field names of the service's API.

#include <string>

#include "cli/arguments.hpp"

namespace skiff::cli {

std::string jobBody(const Invocation& backup);

}  // namespace skiff::cli
