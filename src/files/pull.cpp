#include "files/pull.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/landing.hpp"
#include "files/manifest.hpp"
#include "files/per_file_pull.hpp"
#include "files/pull_state.hpp"
#include "files/stream_pull.hpp"
#include "base/gcc_false_positives.hpp"
#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::files {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using skiff::baseName;
using skiff::lexicallyClean;

// Fewer files than this are not worth an exec of the archiver: the per-file pull fetches them
// in about the time that exec takes to start.
constexpr std::size_t streamFewest = 8;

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

// The landing's blocking steps at the pull's end, for the disk pool (see writeManifest).
awaitable<Result<void>> manifestTarget(Pull* pull) {
  co_return writeManifest(pull->landing, pull->manifestIndex, pull->sources, pull->digests);
}
awaitable<Result<void>> commitLanding(Pull* pull) { co_return pull->landing.commit(); }

// The reserved targets' base names, by index: sources first, the manifest last.
std::vector<std::string> targetNames(const Pull& pull) {
  std::size_t targets = pull.sources.size() + (pull.manifestName.empty() ? 0 : 1);
  std::vector<std::string> names;
  names.reserve(targets);
  for (std::size_t i = 0; i < targets; ++i) names.push_back(baseName(pull.landing.finalPath(i)));
  return names;
}
awaitable<void> discardLanding(Landing* landing) {
  landing->discard();
  co_return;
}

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
  job.stop = pull.stop;
  StreamOutcome outcome;
  // Like a disk step, never cancelled from here: the stream polls the pull's stop view.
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
  if (outcome.fifoAt) {
    // Asked of the daemon's file API, a FIFO would hold the pull until the idle limit.
    std::size_t at = *outcome.fifoAt;
    co_return logged(pull.fileLog(at, pull.landing.finalPath(at)), fail(wire::sourceIsFifo));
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
  if (co_await stopSeen(pull)) co_return stoppedFailure();

  if (auto streamed = co_await streamPhase(pull, settings); !streamed) co_return streamed;
  if (co_await stopSeen(pull)) co_return stoppedFailure();

  if (auto pulled = co_await pullPerFile(pull, settings.window); !pulled) co_return pulled;

  if (!pull.manifestName.empty()) {
    if (auto written = co_await onDisk(disk, manifestTarget(&pull), asio::use_awaitable); !written)
      co_return logged(pull.log, written.failure());
    if (co_await stopSeen(pull)) co_return stoppedFailure();
  }

  if (settings.beforeLinking) {
    if (auto refused = co_await settings.beforeLinking(targetNames(pull))) co_return logged(pull.log, *refused);
  }
  // Only now, with every file complete and flushed, do the names appear.
  if (auto landed = co_await onDisk(disk, commitLanding(&pull), asio::use_awaitable); !landed)
    co_return logged(pull.log, landed.failure());
  co_return Result<void>{};
}

}  // namespace

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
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
  pull.stop = settings.stop.orWhen(pull.cancelSeen);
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
  if (landed && settings.landedNames) *settings.landedNames = targetNames(pull);
  co_return landed;
}
SKIFF_GCC_WARNING_ON

}  // namespace skiff::files
