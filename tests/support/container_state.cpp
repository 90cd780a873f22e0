#include "container_state.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include "lab.hpp"

namespace skiff::test {

std::string containerState(const std::string& name) {
  std::istringstream rows(shell("lxc list --format csv -c ns"));
  for (std::string row; std::getline(rows, row);)
    if (row.rfind(name + ",", 0) == 0) return row.substr(name.size() + 1);
  return "";
}

std::string waitGone(const std::string& name) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string state = containerState(name);
  while (!state.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    state = containerState(name);
  }
  return state;
}

}  // namespace skiff::test
