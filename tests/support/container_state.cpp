/*
 * Finds a container's state in the CSV rows of lxc; the comma keeps "web" from matching
 * "web1,RUNNING".
 */
#include "container_state.hpp"

#include <sstream>

#include "lab.hpp"

namespace skiff::test {

std::string containerState(const std::string& name) {
  std::istringstream rows(shell("lxc list --format csv -c ns"));
  for (std::string row; std::getline(rows, row);)
    if (row.rfind(name + ",", 0) == 0) return row.substr(name.size() + 1);
  return "";
}

}  // namespace skiff::test
