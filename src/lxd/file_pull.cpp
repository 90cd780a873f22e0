#include "lxd/file_pull.hpp"
#include "base/path.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Blocking disk writes run here, not on the io threads: a slow disk then holds up only
// the pulls waiting on it, and a chunk is written while the next one is read, so a pull
// takes about as long as the slower of the daemon and the disk rather than their sum.
// Two threads: enough to keep two pulls' writes going; more would only fight over the disk.
boost::asio::thread_pool& diskWriters() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

// One chunk of a body: read until full or until the body ends, then written out.
struct Chunk {
  std::unique_ptr<char[]> data{new char[copyChunk]};
  std::size_t size = 0;
  bool ended = false;
  std::optional<Failure> readFailure;
  int writeError = 0;
};

boost::asio::awaitable<void> fillChunk(FileBody* body, Chunk* chunk) {
  chunk->size = 0;
  while (chunk->size < copyChunk) {
    auto n = co_await body->readSome(boost::asio::buffer(chunk->data.get() + chunk->size, copyChunk - chunk->size));
    if (!n) {
      chunk->readFailure = n.failure();
      co_return;
    }
    if (*n == 0) {
      chunk->ended = true;
      co_return;
    }
    chunk->size += *n;
  }
}

boost::asio::awaitable<void> writeChunk(int fd, Chunk* chunk) {
  chunk->writeError = writeAll(fd, chunk->data.get(), chunk->size);
  co_return;
}

// Streams one body into its target in large chunks: a big file costs two buffers, not
// its size.
boost::asio::awaitable<Result<void>> copyBody(CopyFile& file, Chunk* current, Chunk* next) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  *current = Chunk{std::move(current->data)};
  co_await fillChunk(&file.dstBuf, current);
  for (;;) {
    if (current->readFailure) co_return fail("could not copy fileL " + current->readFailure->text);
    if (current->size == 0) break;
    *next = Chunk{std::move(next->data)};
    auto write = boost::asio::co_spawn(diskWriters(), writeChunk(file.src, current), boost::asio::deferred);
    if (current->ended) {
      co_await std::move(write)(boost::asio::use_awaitable);
    } else {
      auto read = boost::asio::co_spawn(executor, fillChunk(&file.dstBuf, next), boost::asio::deferred);
      auto group = ex::make_parallel_group(std::move(write), std::move(read));
      auto [order, writeException, readException] = co_await group.async_wait(ex::wait_for_all(), boost::asio::use_awaitable);
      if (writeException) std::rethrow_exception(writeException);
      if (readException) std::rethrow_exception(readException);
    }
    if (current->writeError) co_return fail("could not copy fileL " + systemError(current->writeError));
    if (current->ended) break;
    std::swap(*current, *next);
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

boost::asio::awaitable<Result<void>> LXCPullFile(std::shared_ptr<Server> server, logging::Entry log,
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

  Chunk current, next;
  for (auto& [source, file] : pull.files) {
    log.debug("copying file", {{"filename", source}});
    auto copied = co_await copyBody(file, &current, &next);
    if (!copied) co_return failWith(copied.failure());
    file.dstBuf = {};  // done with the daemon's connection
  }
  pull.succeeded = true;
  co_return Result<void>{};
}

}  // namespace skiff::lxd
