/*
 * Finds a container's state by matching `name,` at the start of a `lxc list` CSV row; the comma
 * keeps `c1` from matching `c10`.
 */
#include "container_state.hpp"

#include <sstream>

#include "../support/lab.hpp"

namespace skiff::jobs::test {

std::string containerState(const std::string& name) {
  std::istringstream rows(skiff::test::shell("lxc list --format csv -c ns"));
  for (std::string row; std::getline(rows, row);)
    if (row.rfind(name + ",", 0) == 0) return row.substr(name.size() + 1);
  return "";
}

}  // namespace skiff::jobs::test
