#pragma once
// The names a job cut short may have linked in the destination, removed again: a job that
// does not end in success leaves none of its names, across a crash too.

#include <cstddef>
#include <string>
#include <vector>

namespace skiff::jobs {

// Removes each of `names` (base names, as the job recorded them before linking) from
// `directory`; gives how many were there. Blocks on the disk. A name is never followed:
// whatever sits under it is unlinked as itself, and a folder is left alone.
std::size_t removeLandedNames(const std::string& directory, const std::vector<std::string>& names);

}  // namespace skiff::jobs
