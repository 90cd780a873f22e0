#pragma once
// A container's state as the lab's daemon reports it, for the backup job cases.

#include <string>

namespace skiff::jobs::test {

// The state `lxc list` shows ("RUNNING", "STOPPED", ...); empty when there is no such container.
std::string containerState(const std::string& name);

}  // namespace skiff::jobs::test
