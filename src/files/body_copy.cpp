#include "files/body_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "files/landing.hpp"
#include "lxd/paced_body.hpp"

namespace skiff::files {
namespace {

namespace asio = boost::asio;
namespace ex = asio::experimental;
using asio::awaitable;

awaitable<Result<void>> fillChunk(lxd::FileBody* body, Chunk* chunk) {
  chunk->size = 0;
  chunk->ended = false;
  while (chunk->size < copyChunk) {
    auto n = co_await body->readSome(asio::buffer(chunk->data.get() + chunk->size, copyChunk - chunk->size));
    if (!n) co_return fail(wire::copyBroken(n.failure().text));
    if (*n == 0) {
      chunk->ended = true;
      break;
    }
    chunk->size += *n;
  }
  co_return Result<void>{};
}

// The digest is taken here, off the threads that read, while the next chunk comes in.
// A whole chunk (all but a file's last) is written past the page cache: copying a big file
// into the cache cost most of a pull's CPU, and a backup has no use for the cached copy. The
// last one, of any size, is written through the cache; so is any chunk where the file system
// takes no direct writes. The flush at the end covers both.
void writeDirect(int fd, bool direct) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_DIRECT) != 0) == direct) return;
  ::fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT);
}

Result<void> writeChunk(int fd, const Chunk* chunk, Sha256Stream* digest) {
  bool whole = chunk->size == copyChunk;
  writeDirect(fd, whole);
  Result<void> written = writeAll(fd, chunk->data.get(), chunk->size);
  if (!written && whole) {
    // No direct writes here after all (EINVAL): the same bytes through the cache.
    writeDirect(fd, false);
    written = writeAll(fd, chunk->data.get(), chunk->size);
  }
  if (digest && written) digest->update(chunk->data.get(), chunk->size);
  return written;
}

awaitable<Result<void>> writeChunkTask(int fd, const Chunk* chunk, Sha256Stream* digest) {
  co_return writeChunk(fd, chunk, digest);
}

// The write as a task of the pull's own executor, to wait for beside the next read.
awaitable<Result<void>> writeOnDisk(DiskPool* disk, int fd, const Chunk* chunk, Sha256Stream* digest) {
  co_return co_await onDisk(*disk, writeChunkTask(fd, chunk, digest), asio::use_awaitable);
}

// A big body, read and written by one body seat's thread: a read that gathers what the daemon
// wrote meanwhile, then its write, chunk after chunk, with no hop between threads. Blocking.
Result<void> copyPacedHere(Pull& pull, lxd::PacedBody& body, int fd, Chunk* chunk, Sha256Stream* digest) {
  for (;;) {
    Result<std::size_t> n = body.read(asio::buffer(chunk->data.get(), copyChunk));
    if (!n) return fail(wire::copyBroken(n.failure().text));
    if (*n == 0) return Result<void>{};
    chunk->size = *n;
    if (Result<void> written = writeChunk(fd, chunk, digest); !written) return written;
    pull.counters.bytes.fetch_add(chunk->size, std::memory_order_relaxed);
    if (pull.failed) return abandoned();
    if (pull.stopping && pull.stopping->load()) return stoppedFailure();
  }
}

// The same from the pull's side: a cancellation of the job interrupts the body's read, and
// the worker finds the cancellation once the seat's thread is done.
// (Named objects, not lambdas: g++ 12 frees a capturing lambda twice when it is made inside a
// co_await expression.)
struct PacedCopy {
  Pull* pull;
  lxd::PacedBody* body;
  int fd;
  Chunk* chunk;
  Sha256Stream* digest;
  Result<void> operator()() const { return copyPacedHere(*pull, *body, fd, chunk, digest); }
};
struct PacedInterrupt {
  lxd::PacedBody* body;
  void operator()() const { body->interrupt(); }
};

}  // namespace

awaitable<Result<void>> copyBody(Pull& pull, lxd::FileBody& body, int fd, Chunk* current, Chunk* next,
                                 Sha256Stream* digest) {
  auto executor = co_await asio::this_coro::executor;
  Result<void> filled = co_await fillChunk(&body, current);
  for (;;) {
    if (!filled) co_return filled;
    if (current->size == 0) break;
    auto write = asio::co_spawn(executor, shielded(writeOnDisk(&pull.disk, fd, current, digest)), asio::deferred);
    Result<void> written;
    if (current->ended || pull.failed) {
      written = co_await std::move(write)(asio::use_awaitable);
    } else {
      auto read = asio::co_spawn(executor, shielded(fillChunk(&body, next)), asio::deferred);
      auto group = ex::make_parallel_group(std::move(write), std::move(read));
      auto [order, writeException, writeResult, readException, readResult] =
          co_await group.async_wait(ex::wait_for_all(), asio::use_awaitable);
      rethrowBug(writeException);
      rethrowBug(readException);
      written = std::move(writeResult);
      filled = std::move(readResult);
    }
    if (!written) co_return written;
    pull.counters.bytes.fetch_add(current->size, std::memory_order_relaxed);
    // Another file failed: this one will never land, so stop reading it.
    if (pull.failed) co_return abandoned();
    if (co_await cancelledHere()) pull.cancelled = true;
    if (pull.stopped()) co_return pull.stoppedWhy();
    if (current->ended) break;
    std::swap(*current, *next);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> copyPaced(Pull& pull, lxd::PacedBody& body, int fd, Chunk* chunk, Sha256Stream* digest) {
  co_return co_await onSeat(pull.disk.bodies(), PacedCopy{&pull, &body, fd, chunk, digest}, PacedInterrupt{&body});
}

}  // namespace skiff::files
