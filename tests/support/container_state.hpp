#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace skiff::test {

// "RUNNING", "STOPPED", or "" when the lab's daemon has no such container.
std::string containerState(const std::string& name);
// Waits (generously: a minute, unless told) until the lab's daemon has no container `name`;
// gives its last state otherwise, "" once it is gone.
std::string waitGone(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60));
// The same for several containers under one deadline: the states of those still there.
std::map<std::string, std::string> waitAllGone(const std::vector<std::string>& names,
                                               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace skiff::test
