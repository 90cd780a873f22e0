#pragma once
// How a pull's files land in the destination directory: whole and flushed, or not at all.
//
// One Landing owns each target of a pull from its name to its link. A target is reserved
// first: its final name is checked before anything is fetched, so a name that exists
// already, or that two targets share, fails the pull before a byte moves. It is then
// written to a temporary and flushed, and only once every target is complete do they get
// their final names, by exclusive links (an existing name is never replaced). A pull that
// does not finish leaves nothing under a final name: the landing closes what is open, and
// removes its temporaries and any names it already linked.
//
// The temporaries live in a hidden folder of the job's own in the destination,
// ".skiff-<job id>.tmp", made with the first temporary and holding nothing else. While it
// exists the landing holds an exclusive flock on it, so a service starting over the same
// destination can tell a dead job's folder (lock free) from a running one's. A landed
// file is always a regular file, never a folder, so no name a job lands is ever taken for
// a leftover.
//
// Nothing is done by path after the first reservation: the destination is opened once then
// (following a link the operator may have made to it), the folder once made, and every
// temporary is created, linked and removed relative to those two descriptors. A name in the
// destination swapped for a link mid-job, the folder's own among them, sends nothing elsewhere.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.hpp"

namespace skiff::files {

// Failure texts are the pull's own ("could not open target file for exclusive writing: ",
// "could not copy fileL "), followed by the system's.
//
// Every member function that touches the disk blocks: callers run them on the disk pool.
// reserve, commit and discard run alone. Once every target is reserved, create and complete
// of different targets may run at once (the pull's workers and its disk threads): each
// touches its own target only, and the folder is made under a lock of its own.
class Landing {
 public:
  // `directory` is the cleaned destination; `jobId` names the temporaries' folder.
  Landing(std::string directory, std::string jobId);
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  // Last resort only: discard() when the owner has not (it blocks on the disk).
  ~Landing();

  // Where a target called `name` lands: the cleaned path of directory/name.
  std::string pathFor(std::string_view name) const;
  // Reserves the next target as `name`; gives its index (the count reserved before it).
  // Fails when its path exists already, as anything (a dangling link too), is another
  // target's, or is this job's temporaries' folder, and the first when the destination cannot
  // be opened.
  Result<std::size_t> reserve(std::string_view name);
  // The path a reserved target lands at.
  const std::string& finalPath(std::size_t index) const { return targets_.at(index).finalPath; }

  // Creates the temporary of a reserved target, for writing, with `mode` under the umask.
  // The descriptor stays the landing's: complete closes it, or discard does.
  Result<int> create(std::size_t index, unsigned mode);
  // Every byte of a created target is written: closes it (flushed first when the landing has
  // few targets).
  Result<void> complete(std::size_t index);
  // A created target that will not be completed this way: closes and removes its temporary,
  // so that it can be created again.
  void abandon(std::size_t index);
  // Flushes the complete targets' data (one flush of the file system, unless complete flushed
  // each), links each under its final name, in index order, flushes the directory, then
  // removes the temporaries and their folder.
  Result<void> commit();
  // Unless committed: closes open temporaries, removes them, the names linked and the
  // folder, and lets go of its lock. Idempotent.
  void discard();

  // The folder of a job's temporaries, and whether a name is one of any job's.
  static std::string folderName(std::string_view jobId);
  static bool isFolderName(std::string_view name);

 private:
  struct Target {
    std::string finalPath;
    std::size_t nameAt = 0;  // where in finalPath its name in the destination starts
    std::string temporary;   // its name in the folder: empty until created, and again once linked
    int fd = -1;             // open from create to complete
    bool complete = false;
    bool linked = false;
  };
  // Whether each target is flushed on its own when complete. Twenty thousand flushes in a row
  // would dominate a job of small files, so past a few dozen targets commit flushes the file
  // system once instead; below that, the one flush would also write out whatever else the file
  // system holds (the daemon's copies, when they share it), which costs more than a few flushes.
  bool flushesEach() const { return targets_.size() <= flushEachMax; }
  static constexpr std::size_t flushEachMax = 64;
  Result<void> makeFolder();
  void removeFolder();

  std::string directory_;
  int directoryFd_ = -1;    // the destination, open from the first reservation to discard
  std::string folder_;      // its name in the destination
  std::mutex folderMutex_;  // the first two creates may race to make the folder
  int folderFd_ = -1;       // open and flock'ed while the folder exists
  std::deque<Target> targets_;  // a deque: the names below point into its elements
  std::unordered_set<std::string_view> names_;
  bool committed_ = false;
};

// Writes all of `data` to a target's descriptor; fails with "could not copy fileL " and the
// system's text.
Result<void> writeAll(int fd, const char* data, std::size_t size);

// At start-up: removes the temporaries' folders in `directory` that no running job holds
// (their lock can be taken), with what is in them; gives how many temporaries went.
// Anything else, whatever its name, is never touched.
std::size_t removeLeftoverTemporaries(const std::string& directory);

}  // namespace skiff::files
