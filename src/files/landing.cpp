#include "files/landing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/fault_point.hpp"
#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::files {
namespace {

constexpr std::string_view prefix = ".skiff-";
constexpr std::string_view suffix = ".tmp";

Failure unavailable(int error) { return fail(wire::targetUnavailable(std::strerror(error))); }
Failure broken(int error) { return fail(wire::copyBroken(std::strerror(error))); }

bool isHex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Where, below `directory`, the cleaned `path` names something: its offset in `path`, or
// npos for the directory itself and what is above it (names taken while the directory exists).
std::size_t insideAt(const std::string& directory, const std::string& path) {
  const std::string prefix = directory == "/" ? "/" : directory == "." ? "" : directory + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::string::npos;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  if (rest == ".." || rest.substr(0, 3) == "../") return std::string::npos;
  return prefix.size();
}

std::string temporaryName(std::size_t index) { return std::to_string(index) + ".part"; }

// Whether `name` in `dir` is still the folder open as `fd`: a folder is ours only while
// the name we locked it under still leads to it.
bool stillAt(int fd, int dir, const char* name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Empties a locked leftover folder and removes it; gives how many temporaries went.
std::size_t removeFolderAt(int dir, const char* name, int folder) {
  std::size_t removed = 0;
  int listed = ::dup(folder);
  if (listed < 0) return 0;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return 0;
  }
  while (dirent* entry = ::readdir(entries)) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(entries);
  ::unlinkat(dir, name, AT_REMOVEDIR);
  return removed;
}

}  // namespace

Landing::Landing(std::string directory, std::string jobId)
    : directory_(std::move(directory)), folder_(folderName(jobId)) {}

Landing::~Landing() { discard(); }

std::string Landing::folderName(std::string_view jobId) {
  // Hidden, so nothing takes it for a backup; the job id keeps two jobs' apart.
  return std::string(prefix) + std::string(jobId) + std::string(suffix);
}

bool Landing::isFolderName(std::string_view name) {
  return name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix &&
         isHex(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::string Landing::pathFor(std::string_view name) const {
  return lexicallyClean(directory_ + "/" + std::string(name));
}

Result<std::size_t> Landing::reserve(std::string_view name) {
  // The destination is resolved once, with the first name (a link the operator made to it is
  // followed then), and every later step goes through its descriptor: a destination or a
  // folder of temporaries swapped for a link meanwhile cannot send a write elsewhere.
  if (directoryFd_ < 0) {
    directoryFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) return unavailable(errno);
  }
  std::string path = pathFor(name);
  std::size_t at = insideAt(directory_, path);
  // lstat, not stat: a link, even one pointing nowhere, is a name taken. The folder of this
  // job's temporaries may not exist yet, but its name is taken all the same.
  struct stat st {};
  int error = names_.count(path) || at == std::string::npos || std::string_view(path).substr(at) == folder_ ? EEXIST
              : ::fstatat(directoryFd_, path.c_str() + at, &st, AT_SYMLINK_NOFOLLOW) == 0             ? EEXIST
                                                                                                      : errno;
  if (error != ENOENT) return unavailable(error);
  Target& target = targets_.emplace_back();
  target.finalPath = std::move(path);
  target.nameAt = at;
  names_.insert(target.finalPath);
  return targets_.size() - 1;
}

Result<void> Landing::makeFolder() {
  std::lock_guard lock(folderMutex_);
  if (folderFd_ >= 0) return {};
  // A service starting over the same destination may find the folder between its mkdir and
  // its flock, take it for a dead job's and remove it: the folder is ours only once locked
  // and still at its name. Otherwise it is made again, once that service is done with it.
  constexpr int attempts = 50;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::mkdirat(directoryFd_, folder_.c_str(), 0700) != 0) {
      // At the first attempt the name is someone else's (a file that has landed under it).
      if (errno != EEXIST || attempt == 0) return unavailable(errno);
      continue;
    }
    int fd = ::openat(directoryFd_, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return unavailable(errno);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(fd, directoryFd_, folder_.c_str())) {
      folderFd_ = fd;
      return {};
    }
    ::close(fd);
  }
  return unavailable(EBUSY);
}

void Landing::removeFolder() {
  if (folderFd_ < 0) return;
  // Removed while still locked: nobody else can be emptying it at the same time. By name in
  // the destination, never through a link: a folder moved away meanwhile stays where it went.
  ::unlinkat(directoryFd_, folder_.c_str(), AT_REMOVEDIR);
  ::close(std::exchange(folderFd_, -1));
}

Result<int> Landing::create(std::size_t index, unsigned mode) {
  Target& target = targets_.at(index);
  if (auto made = makeFolder(); !made) return made.failure();
  std::string name = temporaryName(index);
  // In the folder this landing locked, whatever its name leads to now. O_EXCL|O_NOFOLLOW:
  // whatever already sits at the name, file or link, stays untouched.
  int fd = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 0777));
  if (fd < 0) return unavailable(errno);
  target.temporary = std::move(name);
  target.fd = fd;
  return fd;
}

Result<void> Landing::complete(std::size_t index) {
  Target& target = targets_.at(index);
  int fd = std::exchange(target.fd, -1);
  // A few files are flushed one by one; many, by commit's one flush of the file system (see
  // flushesEach).
  if (flushesEach() && ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return broken(error);
  }
  if (::close(fd) != 0) return broken(errno);
  target.complete = true;
  return {};
}

void Landing::abandon(std::size_t index) {
  Target& target = targets_.at(index);
  if (target.fd >= 0) ::close(std::exchange(target.fd, -1));
  if (!target.temporary.empty()) ::unlinkat(folderFd_, target.temporary.c_str(), 0);
  target.temporary.clear();
  target.complete = false;
}

Result<void> Landing::commit() {
  // Every temporary's data durable before any name appears. Many files: one flush of the
  // destination's file system (the folder was opened before the first write, so a write-back
  // error of any of them since is reported here).
  if (!flushesEach() && folderFd_ >= 0 && ::syncfs(folderFd_) != 0) return broken(errno);
  for (auto& target : targets_) {
    if (!target.complete) continue;
    // An existing name is never replaced: a rename that refuses to, or where the file system
    // has none, a link. The folder is inside the destination, so this stays on one file system
    // (a folder moved to another one meanwhile fails the job here). From the locked folder into
    // the destination as opened, both by descriptor.
    const char* name = target.finalPath.c_str() + target.nameAt;
    if (::renameat2(folderFd_, target.temporary.c_str(), directoryFd_, name, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return unavailable(errno);
      if (::linkat(folderFd_, target.temporary.c_str(), directoryFd_, name, 0) != 0) return unavailable(errno);
      ::unlinkat(folderFd_, target.temporary.c_str(), 0);
    }
    target.linked = true;
    target.temporary.clear();
    std::size_t linked = static_cast<std::size_t>(&target - &targets_.front()) + 1;
    if (linked == 1) pauseAt("first-linked");
    if (linked == (targets_.size() + 1) / 2 && targets_.size() > 2) pauseAt("half-linked");
  }
  pauseAt("all-linked");
  if (directoryFd_ >= 0 && ::fsync(directoryFd_) != 0) return broken(errno);
  committed_ = true;
  // The names are durable; an empty folder left by a crash from here on is a leftover.
  removeFolder();
  return {};
}

void Landing::discard() {
  for (auto& target : targets_) {
    if (target.fd >= 0) ::close(std::exchange(target.fd, -1));
    if (!target.temporary.empty()) ::unlinkat(folderFd_, target.temporary.c_str(), 0);
    target.temporary.clear();
    if (target.linked && !committed_) ::unlinkat(directoryFd_, target.finalPath.c_str() + target.nameAt, 0);
    target.linked = false;
  }
  removeFolder();
  // Here, not in the destructor: the owner runs discard on the disk pool.
  if (directoryFd_ >= 0) ::close(std::exchange(directoryFd_, -1));
}

Result<void> writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return broken(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::size_t removeLeftoverTemporaries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!Landing::isFolderName(entry->d_name)) continue;
    // Only a folder: a file of that name has landed, and a link is never followed.
    int folder = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    // A lock that cannot be taken is a running job's, in this or another service.
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0 && stillAt(folder, ::dirfd(dir), entry->d_name))
      removed += removeFolderAt(::dirfd(dir), entry->d_name, folder);
    ::close(folder);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace skiff::files
