#pragma once

#include <string>

namespace skiff::test {

// "RUNNING", "STOPPED", or "" when the lab's daemon has no such container.
std::string containerState(const std::string& name);

}  // namespace skiff::test
