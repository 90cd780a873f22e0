#pragma once
// The commands of skiff, each from a parsed invocation to its exit status.

#include "cli/arguments.hpp"
#include "cli/console.hpp"

namespace skiff::cli {

int runCommand(const Invocation& invocation, Console& console);

}  // namespace skiff::cli
