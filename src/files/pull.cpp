#include "files/pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/landing.hpp"
#include "files/manifest.hpp"
#include "files/stream_pull.hpp"
#include "lxd/paced_body.hpp"
#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::files {
namespace {

namespace asio = boost::asio;
namespace ex = asio::experimental;
using asio::awaitable;
using skiff::baseName;
using skiff::lexicallyClean;

// Two of these per file in flight: a chunk is written while the next one is read.
constexpr std::size_t copyChunk = std::size_t{256} << 10;
// A body at least this big is copied on a body seat (see copyPaced), when one is free.
constexpr std::uint64_t pacedLeast = 4 * copyChunk;
// Fewer files than this are not worth an exec of the archiver: the per-file pull fetches them
// in about the time that exec takes to start.
constexpr std::size_t streamFewest = 8;

Failure stoppedFailure() { return fail(wire::pullStopped()); }
Failure cancelledFailure() { return fail(wire::pullCancelled()); }

// Whether the task this runs in has been cancelled. The pull's tasks do not throw on a
// cancellation (see pullFiles): they look here between chunks and steps.
awaitable<bool> cancelledHere() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Every task the pull spawns on its own executor runs through this: a cancellation never
// throws out of it, and the task ends with the value that says why. (Its steps on the disk
// threads go through onDisk and are never cancelled.)
template <class T>
awaitable<T> shielded(awaitable<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(task);
}

// A file given up because another one failed first. Its worker drops it: the pull reports
// the failure that ended it, once.
Failure abandoned() { return fail({}); }

// The tasks of a pull give their failures as values; an exception out of one is a bug,
// and goes on to the job's last-resort catch.
void rethrowBug(const std::exception_ptr& exception) {
  if (exception) std::rethrow_exception(exception);
}

// The first failure's line: the message is empty, the failure is its "error" field.
Failure logged(const logging::Entry& at, Failure failure) {
  at.error("", {{"error", failure}});
  return failure;
}

// One chunk of a body: read until full or until the body ends, then written out.
struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};
// Aligned for direct writes (see writeChunk).
constexpr std::size_t directAlign = 4096;
struct Chunk {
  std::unique_ptr<char[], AlignedFree> data{static_cast<char*>(std::aligned_alloc(directAlign, copyChunk))};
  std::size_t size = 0;
  bool ended = false;
};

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

// What the workers of one pull share; they all run on the pull's executor, one at a time.
struct Pull {
  Pull(std::shared_ptr<lxd::Server> server, logging::Entry log, std::string container,
       std::vector<std::string_view> sources, std::string targetPath, std::string jobId, DiskPool& disk,
       PullCounters counters)
      : server(std::move(server)), log(std::move(log)), container(std::move(container)),
        sources(std::move(sources)), landing(std::move(targetPath), std::move(jobId)), disk(disk),
        counters(counters) {}

  logging::Entry fileLog(std::size_t index, const std::string& finalPath) const {
    return log.with({{"filename", std::string(sources[index])}, {"destFilename", finalPath}});
  }
  // The service is shutting down, or the job was cancelled.
  bool stopped() const { return cancelled || (stopping && stopping->load()); }
  Failure stoppedWhy() const { return cancelled ? cancelledFailure() : stoppedFailure(); }

  std::shared_ptr<lxd::Server> server;
  logging::Entry log;
  std::string container;
  std::vector<std::string_view> sources;
  Landing landing;  // index i is sources[i]; the manifest, if any, comes last
  DiskPool& disk;
  PullCounters counters;
  const std::atomic<bool>* stopping = nullptr;
  std::string manifestName;     // empty: no manifest
  std::size_t manifestIndex = 0;
  std::vector<Sha256> digests;  // by index, when there is a manifest
  std::vector<std::size_t> pending;  // the indices the per-file pull fetches, in order
  std::size_t next = 0;              // into pending
  // Set by the worker whose file failed first: the others drop their files at the next chunk.
  // (Read by a body seat's thread too.)
  std::atomic<bool> failed{false};
  // Set by whichever task of the pull first sees the job's cancellation.
  bool cancelled = false;
};

// Every target name, before anything is requested (see Landing::reserve). Runs on the disk pool.
awaitable<Result<void>> reserveTargets(Pull* pull) {
  for (std::size_t i = 0; i < pull->sources.size(); ++i) {
    std::string name = baseName(pull->sources[i]);
    Result<std::size_t> reserved = pull->landing.reserve(name);
    if (!reserved) co_return logged(pull->fileLog(i, pull->landing.pathFor(name)), reserved.failure());
  }
  if (pull->manifestName.empty()) co_return Result<void>{};
  Result<std::size_t> reserved = pull->landing.reserve(pull->manifestName);
  if (!reserved)
    co_return logged(pull->log.with({{"destFilename", pull->landing.pathFor(pull->manifestName)}}),
                     reserved.failure());
  pull->manifestIndex = *reserved;
  co_return Result<void>{};
}

// Streams one body into its temporary: a big file costs two chunks, not its size.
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
awaitable<Result<void>> copyPaced(Pull& pull, lxd::PacedBody& body, int fd, Chunk* chunk, Sha256Stream* digest) {
  co_return co_await onSeat(pull.disk.bodies(), PacedCopy{&pull, &body, fd, chunk, digest}, PacedInterrupt{&body});
}

// The landing's blocking steps, for the disk pool. (co_spawn hands back only
// default-constructible values: the descriptor comes back through `fd`.)
awaitable<Result<void>> createTarget(Landing* landing, std::size_t index, unsigned mode, int* fd) {
  Result<int> created = landing->create(index, mode);
  if (!created) co_return created.failure();
  *fd = *created;
  co_return Result<void>{};
}
awaitable<Result<void>> completeTarget(Landing* landing, std::size_t index) { co_return landing->complete(index); }
awaitable<void> discardLanding(Landing* landing) {
  landing->discard();
  co_return;
}

awaitable<Result<void>> pullOne(Pull& pull, std::size_t index, Chunk* current, Chunk* next) {
  auto response = co_await pull.server->getContainerFile(pull.container, std::string(pull.sources[index]));
  if (!response) co_return fail(wire::sourceUnavailable(response.failure().text));
  if (response->type == "directory") co_return fail(wire::sourceIsDirectory);

  int fd = -1;
  auto created = co_await onDisk(pull.disk, createTarget(&pull.landing, index, response->mode, &fd), asio::use_awaitable);
  if (!created) co_return created;
  // A symbolic link arrives as its target's path, not the file it points to: the type
  // says which one was written.
  pull.fileLog(index, pull.landing.finalPath(index)).debug(wire::copyingFile, {{"type", response->type}});
  std::optional<Sha256Stream> digest;
  if (!pull.manifestName.empty()) digest.emplace();
  Sha256Stream* sum = digest ? &*digest : nullptr;
  std::optional<std::uint64_t> length = response->body.pacedLength();
  std::optional<Seats::Seat> seat = length && *length >= pacedLeast ? pull.disk.bodies().take() : std::nullopt;
  lxd::PacedBody* paced = seat ? response->body.paced() : nullptr;
  if (!paced) seat.reset();
  // (Not one conditional expression of two co_awaits: g++ 12 destroys its result twice.)
  Result<void> copied;
  if (paced)
    copied = co_await copyPaced(pull, *paced, fd, current, sum);
  else
    copied = co_await copyBody(pull, response->body, fd, current, next, sum);
  if (!copied) co_return copied;
  if (digest) pull.digests[index] = digest->finish();
  auto completed = co_await onDisk(pull.disk, completeTarget(&pull.landing, index), asio::use_awaitable);
  if (!completed) co_return completed;
  pull.counters.files.fetch_add(1, std::memory_order_relaxed);
  co_return Result<void>{};
}

// Takes the next file until the list ends or the pull has failed. Gives the pull's failure
// when one of its own files failed first, and nothing for a file dropped after it.
// A cancelled pull says so once, from pullFiles, with no line for the file it cut short.
awaitable<Result<void>> pullWorker(Pull* pull) {
  Chunk current, next;
  while (!pull->failed && !pull->stopped() && pull->next < pull->pending.size()) {
    std::size_t index = pull->pending[pull->next++];
    Result<void> pulled = co_await pullOne(*pull, index, &current, &next);
    if (co_await cancelledHere()) pull->cancelled = true;
    if (pulled || pull->failed.exchange(true)) continue;
    if (pull->cancelled) co_return pull->stoppedWhy();
    co_return logged(pull->fileLog(index, pull->landing.finalPath(index)), pulled.failure());
  }
  co_return Result<void>{};
}

// The manifest, once every file is complete: one more target of the pull, flushed, to be
// linked after the files. Its names are the files' names in the target, so that
// `sha256sum -c` run there finds them. Blocking: runs on the disk pool.
awaitable<Result<void>> writeManifest(Pull* pull) {
  Result<int> fd = pull->landing.create(pull->manifestIndex, 0644);
  if (!fd) co_return fd.failure();
  // Written in pieces: a list of 200 000 files would make one text of many megabytes.
  constexpr std::size_t piece = std::size_t{64} << 10;
  std::string text;
  text.reserve(piece + 256);
  for (std::size_t i = 0; i <= pull->sources.size(); ++i) {
    bool last = i == pull->sources.size();
    if (!last) text += manifestLine(pull->digests[i], baseName(pull->sources[i]));
    if (text.size() < piece && !last) continue;
    if (auto written = writeAll(*fd, text.data(), text.size()); !written) co_return written;
    text.clear();
  }
  co_return pull->landing.complete(pull->manifestIndex);
}

awaitable<Result<void>> commitLanding(Pull* pull) { co_return pull->landing.commit(); }

awaitable<void> runStream(const StreamJob* job, StreamOutcome* outcome) {
  *outcome = streamFiles(*job);
  co_return;
}

// The stream, when the settings and a free seat allow one: what it delivers is complete in the
// landing, and the rest is left pending for the per-file pull. Fails only a `stream` pull from
// a copy without a usable archiver.
awaitable<Result<void>> streamPhase(Pull& pull, const PullSettings& settings) {
  for (std::size_t i = 0; i < pull.sources.size(); ++i) pull.pending.push_back(i);
  auto perFile = [&](std::string_view why) {
    pull.log.debug(wire::filesComing, {{"way", wire::wayFiles}, {"why", std::string(why)}});
  };
  if (settings.method == PullMethod::files) {
    perFile(wire::perFileAsked);
    co_return Result<void>{};
  }
  if (settings.method == PullMethod::automatic && pull.sources.size() < streamFewest) {
    perFile(wire::perFileFewFiles);
    co_return Result<void>{};
  }
  std::optional<Seats::Seat> seat = pull.disk.streams().take();
  if (!seat) {
    perFile(wire::perFileNoSeat);
    co_return Result<void>{};
  }
  pull.log.debug(wire::filesComing, {{"way", wire::wayStream}});
  StreamJob job;
  job.server = pull.server;
  job.log = pull.log;
  job.container = pull.container;
  job.sources = &pull.sources;
  job.environment = settings.environment;
  job.landing = &pull.landing;
  job.digests = pull.manifestName.empty() ? nullptr : &pull.digests;
  job.counters = &pull.counters;
  job.stopping = pull.stopping;
  StreamOutcome outcome;
  // Like a disk step, never cancelled from here: the stream watches the job's stop flag.
  co_await asio::co_spawn(pull.disk.streams().executor(), runStream(&job, &outcome),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!outcome.archiverUsable) {
    if (settings.method == PullMethod::stream) {
      // What the stream gave instead, for whoever reads why.
      pull.log.debug(wire::streamEnded, {{"streamed", 0}, {"why", outcome.ended}, {"stderr", outcome.errText}});
      co_return logged(pull.log, fail(wire::noUsableArchiver));
    }
    pull.log.debug(wire::filesComing,
                   {{"way", wire::wayFiles}, {"why", wire::noUsableArchiver}, {"stderr", outcome.errText}});
    co_return Result<void>{};
  }
  pull.pending.clear();
  for (std::size_t i = 0; i < pull.sources.size(); ++i)
    if (!outcome.delivered[i]) pull.pending.push_back(i);
  logging::Fields fields{{"streamed", outcome.landed}, {"perFile", pull.pending.size()}};
  if (!outcome.ended.empty()) fields.push_back({"why", outcome.ended});
  if (!outcome.errText.empty()) fields.push_back({"stderr", outcome.errText});
  pull.log.debug(wire::streamEnded, fields);
  co_return Result<void>{};
}

// Reserve, pull, manifest, commit; the first failure or a cancellation ends them. Each step
// that touches the destination runs on the disk pool.
awaitable<Result<void>> landFiles(Pull& pull, const PullSettings& settings) {
  auto& disk = pull.disk;
  if (auto reserved = co_await onDisk(disk, reserveTargets(&pull), asio::use_awaitable); !reserved)
    co_return reserved;
  // A cancellation reaches only what is in flight when it comes: one that came meanwhile
  // is looked for here.
  if (co_await cancelledHere()) co_return cancelledFailure();

  if (auto streamed = co_await streamPhase(pull, settings); !streamed) co_return streamed;
  if (co_await cancelledHere()) pull.cancelled = true;
  if (pull.cancelled) co_return cancelledFailure();
  if (pull.stopped()) co_return pull.stoppedWhy();

  auto executor = co_await asio::this_coro::executor;
  // At least one worker: a group of none would never complete.
  std::size_t workers = std::max<std::size_t>(1, std::min(settings.window, pull.pending.size()));
  using Op = decltype(asio::co_spawn(executor, shielded(pullWorker(&pull)), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(executor, shielded(pullWorker(&pull)), asio::deferred));
  // A cancellation of the job reaches every worker through the group: a daemon read in
  // flight ends at once, a disk step in flight finishes first.
  auto [order, exceptions, results] =
      co_await ex::make_parallel_group(std::move(ops)).async_wait(ex::wait_for_all(), asio::use_awaitable);
  for (const auto& exception : exceptions) rethrowBug(exception);
  if (co_await cancelledHere()) pull.cancelled = true;
  if (pull.cancelled) co_return cancelledFailure();
  for (auto& result : results)
    if (!result) co_return result;
  if (pull.stopped()) co_return pull.stoppedWhy();

  if (!pull.manifestName.empty()) {
    if (auto written = co_await onDisk(disk, writeManifest(&pull), asio::use_awaitable); !written)
      co_return logged(pull.log, written.failure());
    if (co_await cancelledHere()) co_return cancelledFailure();
  }

  // Only now, with every file complete and flushed, do the names appear.
  if (auto landed = co_await onDisk(disk, commitLanding(&pull), asio::use_awaitable); !landed)
    co_return logged(pull.log, landed.failure());
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> pullFiles(std::shared_ptr<lxd::Server> server, logging::Entry log, std::string container,
                                  std::vector<std::string_view> sources, std::string target, std::string jobId,
                                  DiskPool& disk, PullCounters counters, PullSettings settings) {
  log = log.with({{"remote", container}, {"target", target}});
  if (sources.empty() || target.empty()) {
    log.error(wire::invalidSourceOrTarget);
    co_return fail(wire::invalidSourceOrTarget);
  }

  const std::string targetPath = lexicallyClean(target);
  const bool targetIsDir = targetPath.back() == '/';
  log.debug("", {{"targetPath", targetPath}, {"targetIsDir", targetIsDir}});

  // A cancellation must not throw out of the middle of the pull: its reads and writes run
  // on several tasks and threads at once, and its temporaries must be removed before the
  // job reports. The pull's tasks watch for it instead, and it ends as a failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  Pull pull(std::move(server), log, std::move(container), std::move(sources), targetPath, std::move(jobId), disk,
            counters);
  pull.stopping = settings.stopping;
  pull.manifestName = std::move(settings.manifestName);
  if (!pull.manifestName.empty()) pull.digests.resize(pull.sources.size());

  Result<void> landed;
  std::exception_ptr bug;
  try {
    landed = co_await landFiles(pull, settings);
  } catch (...) {
    bug = std::current_exception();
  }
  // Every way out: what did not land is closed and removed, and the temporaries' folder
  // goes, on the disk pool (a stalled destination must hold up no thread of the service).
  co_await onDisk(disk, discardLanding(&pull.landing), asio::use_awaitable);
  if (bug) std::rethrow_exception(bug);
  if (landed && settings.landedNames) {
    // The reserved targets, by index: sources first, the manifest last.
    std::size_t targets = pull.sources.size() + (pull.manifestName.empty() ? 0 : 1);
    settings.landedNames->reserve(targets);
    for (std::size_t i = 0; i < targets; ++i) settings.landedNames->push_back(baseName(pull.landing.finalPath(i)));
  }
  co_return landed;
}

}  // namespace skiff::files
