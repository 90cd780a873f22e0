/*
 * Lists the members whose map value is true; a false entry counts as absent.
 */
#include "jobs/simple_set.hpp"

namespace skiff::jobs {

std::vector<std::string> SimpleSet::ToArray() const {
  std::vector<std::string> members;
  members.reserve(set.size());
  for (const auto& [text, present] : set)
    if (present) members.push_back(text);
  return members;
}

}  // namespace skiff::jobs
