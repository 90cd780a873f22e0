#include "files/landing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::files {
namespace {

constexpr std::string_view prefix = ".skiff-";
constexpr std::string_view suffix = ".part";

Failure unavailable(int error) { return fail(std::string(wire::targetUnavailable) + std::strerror(error)); }
Failure broken(int error) { return fail(wire::copyBroken + std::string(std::strerror(error))); }

bool isHex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }
bool isDecimal(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

std::string Landing::temporaryName(std::string_view jobId, std::size_t index) {
  // The job id and the file's place in the list: unique whatever the base names are, never
  // too long, and hidden, so nothing takes it for a backup.
  return std::string(prefix) + std::string(jobId) + "-" + std::to_string(index) + std::string(suffix);
}

bool Landing::isTemporaryName(std::string_view name) {
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::size_t dash = middle.find('-');
  return dash != std::string_view::npos && isHex(middle.substr(0, dash)) && isDecimal(middle.substr(dash + 1));
}

Landing::~Landing() {
  for (const auto& target : targets_) {
    if (target.fd >= 0) ::close(target.fd);
    if (!target.temporary.empty()) ::unlink(target.temporary.c_str());
    if (target.linked && !committed_) ::unlink(target.finalPath.c_str());
  }
}

std::string Landing::pathFor(std::string_view name) const {
  return lexicallyClean(directory_ + "/" + std::string(name));
}

Result<std::size_t> Landing::reserve(std::string_view name) {
  std::string path = pathFor(name);
  // lstat, not stat: a link, even one pointing nowhere, is a name taken.
  struct stat st {};
  int error = names_.count(path) ? EEXIST : ::lstat(path.c_str(), &st) == 0 ? EEXIST : errno;
  if (error != ENOENT) return unavailable(error);
  Target& target = targets_.emplace_back();
  target.finalPath = std::move(path);
  names_.insert(target.finalPath);
  return targets_.size() - 1;
}

Result<int> Landing::create(std::size_t index, unsigned mode) {
  Target& target = targets_.at(index);
  std::string path = directory_ + (directory_ == "/" ? "" : "/") + temporaryName(jobId_, index);
  // O_EXCL|O_NOFOLLOW: whatever already sits at the path, file or link, stays untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
  if (fd < 0) return unavailable(errno);
  target.temporary = std::move(path);
  target.fd = fd;
  return fd;
}

Result<void> Landing::complete(std::size_t index) {
  Target& target = targets_.at(index);
  int fd = std::exchange(target.fd, -1);
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return broken(error);
  }
  if (::close(fd) != 0) return broken(errno);
  target.complete = true;
  return {};
}

Result<void> Landing::commit() {
  for (auto& target : targets_) {
    if (!target.complete) continue;
    // link, not rename: an existing name is never replaced.
    if (::link(target.temporary.c_str(), target.finalPath.c_str()) != 0) return unavailable(errno);
    target.linked = true;
    ::unlink(target.temporary.c_str());
    target.temporary.clear();
  }
  int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return broken(errno);
  int synced = ::fsync(dir);
  int error = errno;
  ::close(dir);
  if (synced != 0) return broken(error);
  committed_ = true;
  return {};
}

std::size_t removeLeftoverTemporaries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!Landing::isTemporaryName(entry->d_name)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace skiff::files
