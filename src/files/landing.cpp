#include "files/landing.hpp"
#include "base/wire_texts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skiff::files {
namespace {

constexpr std::string_view prefix = ".skiff-";
constexpr std::string_view suffix = ".part";

std::string systemError(int error) { return std::strerror(error); }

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
  for (const auto& file : files_)
    if (!file.temporary.empty()) ::unlink(file.temporary.c_str());
  if (!committed_)
    for (const auto& path : linked_) ::unlink(path.c_str());
}

Result<int> Landing::createTemporary(std::size_t index, unsigned mode) {
  if (files_.size() <= index) files_.resize(index + 1);
  std::string path = directory_ + (directory_ == "/" ? "" : "/") + temporaryName(jobId_, index);
  // O_EXCL|O_NOFOLLOW: whatever already sits at the path, file or link, stays untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
  if (fd < 0) return fail(systemError(errno));
  files_[index].temporary = std::move(path);
  return fd;
}

void Landing::complete(std::size_t index, std::string finalPath) { files_.at(index).finalPath = std::move(finalPath); }

Result<void> Landing::commit() {
  for (auto& file : files_) {
    if (file.temporary.empty() || file.finalPath.empty()) continue;
    // link, not rename: an existing name is never replaced.
    if (::link(file.temporary.c_str(), file.finalPath.c_str()) != 0)
      return fail(std::string(wire::targetUnavailable) + systemError(errno));
    linked_.push_back(file.finalPath);
    ::unlink(file.temporary.c_str());
    file.temporary.clear();
  }
  int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(wire::copyBroken + systemError(errno));
  int synced = ::fsync(dir);
  int error = errno;
  ::close(dir);
  if (synced != 0) return fail(wire::copyBroken + systemError(error));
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
