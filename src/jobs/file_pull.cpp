#include "jobs/file_pull.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jobs/disk_pool.hpp"
#include "jobs/landing.hpp"
#include "jobs/manifest.hpp"
#include "jobs/metrics.hpp"
#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using skiff::baseName;
using skiff::cleanPath;

// Two of these per file in flight: a chunk is written while the next one is read.
constexpr std::size_t copyChunk = std::size_t{256} << 10;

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

// One chunk of a body: read until full or until the body ends, then written out.
struct Chunk {
  std::unique_ptr<char[]> data{new char[copyChunk]};
  std::size_t size = 0;
  bool ended = false;
  std::optional<Failure> readFailure;
  int writeError = 0;
};

awaitable<void> fillChunk(lxd::FileBody* body, Chunk* chunk) {
  chunk->size = 0;
  while (chunk->size < copyChunk) {
    auto n = co_await body->readSome(asio::buffer(chunk->data.get() + chunk->size, copyChunk - chunk->size));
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

// The digest is taken here, off the threads that read, while the next chunk comes in.
awaitable<void> writeChunk(int fd, Chunk* chunk, Sha256Stream* digest) {
  chunk->writeError = writeAll(fd, chunk->data.get(), chunk->size);
  if (digest && chunk->writeError == 0) digest->update(chunk->data.get(), chunk->size);
  co_return;
}

awaitable<int> flushFile(int fd) {
  co_return ::fsync(fd) == 0 ? 0 : errno;
}

// What the workers of one pull share; they all run on the pull's executor, one at a time.
struct Pull {
  Pull(std::shared_ptr<lxd::Server> server, DiskPool& pool, PullCounters counters, logging::Entry log,
       std::string container, std::vector<std::string_view> sources, std::string targetPath, std::string jobId)
      : server(std::move(server)), pool(pool), counters(counters), log(std::move(log)), container(std::move(container)),
        sources(std::move(sources)), targetPath(targetPath), landing(targetPath, std::move(jobId)) {}

  std::string finalPath(std::size_t index) const {
    return cleanPath(targetPath + "/" + baseName(sources[index]));
  }
  std::string manifestPath() const { return cleanPath(targetPath + "/" + manifestName); }
  logging::Entry fileLog(std::size_t index) const {
    return log.with({{"filename", std::string(sources[index])}, {"destFilename", finalPath(index)}});
  }
  // The first failure ends the pull; later ones are the same failure's echo and not logged.
  void failWith(const logging::Entry& at, Failure failure) {
    if (this->failure) return;
    at.error("", {{"error", failure}});
    this->failure = std::move(failure);
  }

  std::shared_ptr<lxd::Server> server;
  DiskPool& pool;
  PullCounters counters;
  logging::Entry log;
  std::string container;
  std::vector<std::string_view> sources;
  std::string targetPath;
  Landing landing;
  std::size_t next = 0;
  std::optional<Failure> failure;
  const std::atomic<bool>* stopping = nullptr;
  std::string manifestName;    // empty: no manifest
  std::vector<Sha256> digests;  // by index, when there is a manifest

  bool stopped() const { return stopping && stopping->load(); }
  static Failure stoppedFailure() { return fail(wire::copyBroken + std::string(wire::shuttingDown)); }
};

// Every target name, before anything is requested: a name that exists already, or one
// that two sources share, fails the pull before a byte moves. Runs on the disk pool.
awaitable<void> checkTargets(Pull* pull) {
  std::unordered_set<std::string> seen;
  seen.reserve(pull->sources.size());
  for (std::size_t i = 0; i < pull->sources.size(); ++i) {
    std::string path = pull->finalPath(i);
    struct stat st {};
    int error = !seen.insert(path).second ? EEXIST : ::lstat(path.c_str(), &st) == 0 ? EEXIST : errno;
    if (error != ENOENT) {
      pull->failWith(pull->fileLog(i), fail(std::string(wire::targetUnavailable) + systemError(error)));
      co_return;
    }
  }
  if (pull->manifestName.empty()) co_return;
  std::string path = pull->manifestPath();
  struct stat st {};
  int error = !seen.insert(path).second ? EEXIST : ::lstat(path.c_str(), &st) == 0 ? EEXIST : errno;
  if (error != ENOENT)
    pull->failWith(pull->log.with({{"destFilename", path}}),
                   fail(std::string(wire::targetUnavailable) + systemError(error)));
}

// Streams one body into its temporary: a big file costs two chunks, not its size.
awaitable<Result<void>> copyBody(Pull& pull, lxd::FileBody& body, int fd, Chunk* current, Chunk* next,
                                 Sha256Stream* digest) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  *current = Chunk{std::move(current->data)};
  co_await fillChunk(&body, current);
  for (;;) {
    if (current->readFailure) co_return fail(wire::copyBroken + current->readFailure->text);
    if (current->size == 0) break;
    *next = Chunk{std::move(next->data)};
    auto write = asio::co_spawn(pull.pool, writeChunk(fd, current, digest), asio::deferred);
    if (current->ended || pull.failure) {
      co_await std::move(write)(asio::use_awaitable);
    } else {
      auto read = asio::co_spawn(executor, fillChunk(&body, next), asio::deferred);
      auto group = ex::make_parallel_group(std::move(write), std::move(read));
      auto [order, writeException, readException] = co_await group.async_wait(ex::wait_for_all(), asio::use_awaitable);
      if (writeException) std::rethrow_exception(writeException);
      if (readException) std::rethrow_exception(readException);
    }
    if (current->writeError) co_return fail(wire::copyBroken + systemError(current->writeError));
    bump(pull.counters.bytes, current->size);
    // Another file failed: this one will never land, so stop reading it.
    if (pull.failure) co_return *pull.failure;
    if (pull.stopped()) co_return Pull::stoppedFailure();
    if (current->ended) break;
    std::swap(*current, *next);
  }
  if (int error = co_await asio::co_spawn(pull.pool, flushFile(fd), asio::use_awaitable))
    co_return fail(wire::copyBroken + systemError(error));
  co_return Result<void>{};
}

// Closes a descriptor on every way out of one file.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

awaitable<void> pullOne(Pull& pull, std::size_t index, Chunk* current, Chunk* next) {
  logging::Entry log = pull.fileLog(index);
  auto response = co_await pull.server->getContainerFile(pull.container, std::string(pull.sources[index]));
  if (!response) co_return pull.failWith(log, fail(wire::sourceUnavailable + response.failure().text));
  if (response->type == "directory") co_return pull.failWith(log, fail(wire::sourceIsDirectory));

  Result<int> created = pull.landing.createTemporary(index, response->mode);
  if (!created) co_return pull.failWith(log, fail(std::string(wire::targetUnavailable) + created.failure().text));
  Descriptor file{*created};
  // A symbolic link arrives as its target's path, not the file it points to: the type
  // says which one was written.
  log.debug(wire::copyingFile, {{"type", response->type}});
  std::optional<Sha256Stream> digest;
  if (!pull.manifestName.empty()) digest.emplace();
  auto copied = co_await copyBody(pull, response->body, file.fd, current, next, digest ? &*digest : nullptr);
  if (!copied) co_return pull.failWith(log, copied.failure());
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) co_return pull.failWith(log, fail(wire::copyBroken + systemError(errno)));
  if (digest) pull.digests[index] = digest->finish();
  pull.landing.complete(index, pull.finalPath(index));
  bump(pull.counters.files);
}

// Takes the next file until the list ends or the pull has failed.
awaitable<void> pullWorker(Pull* pull) {
  Chunk current, next;
  while (!pull->failure && !pull->stopped() && pull->next < pull->sources.size()) {
    std::size_t index = pull->next++;
    co_await pullOne(*pull, index, &current, &next);
  }
}

// The manifest, once every file is complete: one more temporary of the job, flushed, to be
// linked after the files. Its names are the files' names in the target, so that
// `sha256sum -c` run there finds them. Blocking: runs on the disk pool.
awaitable<Result<void>> writeManifest(Pull* pull) {
  const std::size_t index = pull->sources.size();
  Result<int> created = pull->landing.createTemporary(index, 0644);
  if (!created) co_return fail(std::string(wire::targetUnavailable) + created.failure().text);
  Descriptor file{*created};
  // Written in pieces: a list of 200 000 files would make one text of many megabytes.
  constexpr std::size_t piece = std::size_t{64} << 10;
  std::string text;
  text.reserve(piece + 256);
  for (std::size_t i = 0; i <= pull->sources.size(); ++i) {
    bool last = i == pull->sources.size();
    if (!last) text += manifestLine(pull->digests[i], baseName(pull->sources[i]));
    if (text.size() < piece && !last) continue;
    if (int error = writeAll(file.fd, text.data(), text.size())) co_return fail(wire::copyBroken + systemError(error));
    text.clear();
  }
  if (::fsync(file.fd) != 0) co_return fail(wire::copyBroken + systemError(errno));
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) co_return fail(wire::copyBroken + systemError(errno));
  pull->landing.complete(index, pull->manifestPath());
  co_return Result<void>{};
}

awaitable<Result<void>> commitLanding(Pull* pull) { co_return pull->landing.commit(); }

}  // namespace

awaitable<Result<void>> pullFiles(std::shared_ptr<lxd::Server> server, DiskPool& pool, PullCounters counters,
                                  logging::Entry log, std::string container,
                                  std::vector<std::string_view> sources, std::string target, std::string jobId,
                                  PullSettings settings) {
  namespace ex = asio::experimental;
  log = log.with({{"remote", container}, {"target", target}});
  if (sources.empty() || target.empty()) {
    log.error(wire::invalidSourceOrTarget);
    co_return fail(wire::invalidSourceOrTarget);
  }

  const std::string targetPath = cleanPath(target);
  const bool targetIsDir = targetPath.back() == '/';
  log.debug("", {{"targetPath", targetPath}, {"targetIsDir", targetIsDir}});

  // Cancellation would reach the pull's tasks on the disk pool and the daemon's streams
  // at once; the pull watches `stopping` instead and cleans up after itself.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  Pull pull(std::move(server), pool, counters, log, std::move(container), std::move(sources), targetPath, std::move(jobId));
  pull.stopping = settings.stopping;
  pull.manifestName = std::move(settings.manifestName);
  if (!pull.manifestName.empty()) pull.digests.resize(pull.sources.size());
  co_await asio::co_spawn(pull.pool, checkTargets(&pull), asio::use_awaitable);
  if (pull.failure) co_return *pull.failure;

  auto executor = co_await asio::this_coro::executor;
  std::size_t workers = std::min(std::max<std::size_t>(settings.window, 1), pull.sources.size());
  using Op = decltype(asio::co_spawn(executor, pullWorker(&pull), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(executor, pullWorker(&pull), asio::deferred));
  auto [order, exceptions] =
      co_await ex::make_parallel_group(std::move(ops)).async_wait(ex::wait_for_all(), asio::use_awaitable);
  for (auto& e : exceptions)
    if (e) std::rethrow_exception(e);
  if (pull.failure) co_return *pull.failure;
  if (pull.stopped()) co_return Pull::stoppedFailure();

  if (!pull.manifestName.empty()) {
    Result<void> written = co_await asio::co_spawn(pull.pool, writeManifest(&pull), asio::use_awaitable);
    if (!written) {
      pull.failWith(log, written.failure());
      co_return written.failure();
    }
  }

  // Only now, with every file complete and flushed, do the names appear.
  Result<void> landed = co_await asio::co_spawn(pull.pool, commitLanding(&pull), asio::use_awaitable);
  if (!landed) {
    pull.failWith(log, landed.failure());
    co_return landed.failure();
  }
  co_return Result<void>{};
}

}  // namespace skiff::jobs
