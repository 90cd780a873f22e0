#pragma once
// How a pull's files land in the destination directory: whole and flushed, or not at all.
//
// One Landing owns each target of a pull from its name to its link. A target is reserved
// first: its final name is checked before anything is fetched, so a name that exists
// already, or that two targets share, fails the pull before a byte moves. It is then
// written to a hidden temporary in the destination and flushed, and only once every target
// is complete do they get their final names, by exclusive links (an existing name is never
// replaced). A pull that does not finish leaves nothing under a final name: the landing
// closes what is open, and removes its temporaries and any names it already linked.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.hpp"

namespace skiff::files {

// Failure texts are the pull's own ("could not open target file for exclusive writing: ",
// "could not copy fileL "), followed by the system's.
//
// reserve and commit run alone. Once every target is reserved, create and complete of
// different targets may run at once (the pull's workers and its disk threads): each
// touches its own target only.
class Landing {
 public:
  // `directory` is the cleaned destination; `jobId` names the temporaries.
  Landing(std::string directory, std::string jobId) : directory_(std::move(directory)), jobId_(std::move(jobId)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  // Unless committed: closes open temporaries, removes them and the names linked.
  ~Landing();

  // Where a target called `name` lands: the cleaned path of directory/name.
  std::string pathFor(std::string_view name) const;
  // Reserves the next target as `name`; gives its index (the count reserved before it).
  // Fails when its path exists already, as anything (a dangling link too), or is another
  // target's. Blocking.
  Result<std::size_t> reserve(std::string_view name);
  // The path a reserved target lands at.
  const std::string& finalPath(std::size_t index) const { return targets_.at(index).finalPath; }

  // Creates the temporary of a reserved target, for writing, with `mode` under the umask.
  // The descriptor stays the landing's: complete closes it, or the way out does.
  Result<int> create(std::size_t index, unsigned mode);
  // Every byte of a created target is written: flushes and closes it. Blocking.
  Result<void> complete(std::size_t index);
  // Links every complete target under its final name, in index order, removes the
  // temporaries and flushes the directory. Blocking.
  Result<void> commit();

  // The name a temporary of this job gets, and whether a name is one of any job's.
  static std::string temporaryName(std::string_view jobId, std::size_t index);
  static bool isTemporaryName(std::string_view name);

 private:
  struct Target {
    std::string finalPath;
    std::string temporary;  // empty until created, and again once linked
    int fd = -1;            // open from create to complete
    bool complete = false;
    bool linked = false;
  };
  std::string directory_;
  std::string jobId_;
  std::deque<Target> targets_;  // a deque: the names below point into its elements
  std::unordered_set<std::string_view> names_;
  bool committed_ = false;
};

// Removes temporaries that a killed process left in `directory`; gives how many. Names
// of any other form are never touched.
std::size_t removeLeftoverTemporaries(const std::string& directory);

}  // namespace skiff::files
