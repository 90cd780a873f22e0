/*
 * Learns container states by running `lxc list` through shell() and splitting its CSV rows, such
 * as "web,RUNNING", at the first comma; waiting is done by repeating that listing every half
 * second.
 */
#include "container_state.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include "lab.hpp"

namespace skiff::test {

std::string containerState(const std::string& name) {
  std::istringstream rows(shell("lxc list --format csv -c ns"));
  // The comma is part of the match, so asking for "web" skips the row "web1,RUNNING".
  for (std::string row; std::getline(rows, row);)
    if (row.rfind(name + ",", 0) == 0) return row.substr(name.size() + 1);
  return "";
}

std::string waitGone(const std::string& name, std::chrono::seconds limit) {
  auto left = waitAllGone({name}, limit);
  return left.empty() ? "" : left.begin()->second;
}

std::map<std::string, std::string> waitAllGone(const std::vector<std::string>& names, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Built afresh each round, so containers that have gone drop out.
    std::map<std::string, std::string> left;
    std::istringstream rows(shell("lxc list --format csv -c ns"));
    for (std::string row; std::getline(rows, row);) {
      auto comma = row.find(',');
      if (comma == std::string::npos) continue;
      std::string name = row.substr(0, comma);
      for (const auto& wanted : names)
        if (name == wanted) left[name] = row.substr(comma + 1);
    }
    // The deadline is checked after a listing, so even a zero limit looks once.
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace skiff::test
