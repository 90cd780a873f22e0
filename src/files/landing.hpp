#pragma once
// How a job's files land in the destination directory: whole and flushed, or not at all.
//
// Each file is written to a hidden temporary in the destination, flushed, and only once
// every file of the job is complete are they given their final names, by exclusive links
// (an existing name is never replaced). A job that does not finish leaves nothing under a
// final name: its temporaries, and any names it already linked, are removed again.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace skiff::files {

class Landing {
 public:
  // `directory` is the cleaned destination; `jobId` names the temporaries.
  Landing(std::string directory, std::string jobId) : directory_(std::move(directory)), jobId_(std::move(jobId)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  // Unless committed: removes this job's temporaries and the names it linked.
  ~Landing();

  // Creates the temporary of the `index`th file, for writing, with `mode` under the umask.
  // Gives the open descriptor; the failure's text is the system's.
  Result<int> createTemporary(std::size_t index, unsigned mode);
  // The `index`th file is complete and flushed: it is to be linked as `finalPath`.
  void complete(std::size_t index, std::string finalPath);
  // Links every complete file under its final name, in index order, removes the
  // temporaries and flushes the directory. Blocking. The failure's text is the pull's.
  Result<void> commit();

  // The name a temporary of this job gets, and whether a name is one of any job's.
  static std::string temporaryName(std::string_view jobId, std::size_t index);
  static bool isTemporaryName(std::string_view name);

 private:
  struct File {
    std::string temporary;
    std::string finalPath;  // empty until complete
  };
  std::string directory_;
  std::string jobId_;
  std::vector<File> files_;  // by index; empty temporary for a file not yet created
  std::vector<std::string> linked_;
  bool committed_ = false;
};

// Removes temporaries that a killed process left in `directory`; gives how many. Names
// of any other form are never touched.
std::size_t removeLeftoverTemporaries(const std::string& directory);

}  // namespace skiff::files
