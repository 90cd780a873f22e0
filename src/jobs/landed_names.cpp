#include "jobs/landed_names.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace skiff::jobs {

std::size_t removeLandedNames(const std::string& directory, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t removed = 0;
  for (auto& name : names) {
    // A recorded name is a base name; anything else was never this job's to land.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) ::fsync(dir);
  ::close(dir);
  return removed;
}

}  // namespace skiff::jobs
