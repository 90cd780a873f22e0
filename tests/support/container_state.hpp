#pragma once

#include <string>

namespace skiff::test {

// "RUNNING", "STOPPED", or "" when the lab's daemon has no such container.
std::string containerState(const std::string& name);
// Waits (generously: a minute) until the lab's daemon has no container `name`; gives its last
// state otherwise, "" once it is gone.
std::string waitGone(const std::string& name);

}  // namespace skiff::test
