#include "lxd/file_pull.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace skiff::lxd {
namespace {

constexpr std::size_t copyChunk = std::size_t{1} << 20;

std::string systemError(int error) { return std::strerror(error); }

// Writes all of `data`; gives errno on failure.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The pull's state: what it holds open and what it created, given back on every way out.
struct Pull {
  std::vector<std::pair<std::string, CopyFile>> files;  // by source path, in list order
  std::vector<std::string> created;
  bool succeeded = false;

  ~Pull() {
    files.clear();  // closes the targets and drops the daemon connections first
    if (!succeeded)
      for (const auto& path : created) ::unlink(path.c_str());
  }
};

// Streams one body into its target in large chunks: a big file costs one buffer, not
// its size.
boost::asio::awaitable<Result<void>> copyBody(CopyFile& file, char* buffer) {
  std::size_t filled = 0;
  for (bool ended = false; !ended;) {
    auto n = co_await file.dstBuf.readSome(boost::asio::buffer(buffer + filled, copyChunk - filled));
    if (!n) co_return fail("could not copy fileL " + n.failure().text);
    if (*n == 0)
      ended = true;
    else
      filled += *n;
    if (filled == copyChunk || (ended && filled > 0)) {
      // A blocking write on the io thread: local disk writes are short, and the service
      // runs a small pool of io threads so one slow disk write does not stall the rest.
      if (int error = writeAll(file.src, buffer, filled)) co_return fail("could not copy fileL " + systemError(error));
      filled = 0;
    }
  }
  int fd = std::exchange(file.src, -1);
  if (::close(fd) != 0) co_return fail("could not copy fileL " + systemError(errno));
  co_return Result<void>{};
}

}  // namespace

CopyFile::CopyFile(CopyFile&& other) noexcept
    : src(std::exchange(other.src, -1)), dstResp(std::move(other.dstResp)), dstBuf(std::move(other.dstBuf)) {}

CopyFile::~CopyFile() {
  if (src >= 0) ::close(src);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." of a relative path, which cannot be resolved
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots)
        parts.pop_back();
      else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

boost::asio::awaitable<Result<void>> LXCPullFile(std::shared_ptr<lxdclient::Server> server, logging::Entry log,
                                                 std::string container, std::vector<std::string> sources,
                                                 std::string target) {
  log = log.with({{"remote", container}, {"target", target}});
  if (sources.empty() || target.empty()) {
    log.error("invalid source or target");
    co_return fail("invalid source or target");
  }

  const std::string targetPath = cleanPath(target);
  const bool targetIsDir = targetPath.back() == '/';
  log.debug("", {{"targetPath", targetPath}, {"targetIsDir", targetIsDir}});

  auto failWith = [&log](Failure failure) {
    log.error("", {{"error", failure}});
    return failure;
  };

  // Every source is requested and every target created before the first byte moves, so
  // a pull holds one daemon connection and one open file per source until phase two.
  Pull pull;
  pull.files.reserve(sources.size());
  for (const auto& source : sources) {
    if (source == "-") {
      log.error("can't use stdin as a source");
      co_return fail("can't use stdin as a source");
    }
    const std::string destFilename = cleanPath(targetPath + "/" + baseName(source));
    log = log.with({{"filename", source}, {"destFilename", destFilename}});

    auto response = co_await server->getContainerFile(container, source);
    if (!response) co_return failWith(fail("could not open file in src container: " + response.failure().text));
    if (response->type == "directory") co_return failWith(fail("source should not be a directory"));

    CopyFile file;
    file.dstBuf = std::move(response->body);
    file.dstResp = std::move(*response);
    // O_EXCL|O_NOFOLLOW: whatever already sits at the path, file or link, stays untouched.
    file.src = ::open(destFilename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(file.dstResp.mode & 0777));
    if (file.src < 0)
      co_return failWith(fail("could not open target file for exclusive writing: " + systemError(errno)));
    pull.created.push_back(destFilename);
    pull.files.emplace_back(source, std::move(file));
  }

  std::unique_ptr<char[]> buffer(new char[copyChunk]);
  for (auto& [source, file] : pull.files) {
    log.debug("copying file", {{"filename", source}});
    auto copied = co_await copyBody(file, buffer.get());
    if (!copied) co_return failWith(copied.failure());
    file.dstBuf = {};  // done with the daemon's connection
  }
  pull.succeeded = true;
  co_return Result<void>{};
}

}  // namespace skiff::lxd
