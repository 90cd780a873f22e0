#include "jobs/pipeline.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jobs/copy_description.hpp"
#include "jobs/copy_lease.hpp"
#include "jobs/exec_output_lease.hpp"
#include "jobs/landed_names.hpp"
#include "jobs/metrics.hpp"
#include "files/file_list.hpp"
#include "files/output_buffer.hpp"
#include "files/pull.hpp"
#include "base/fault_point.hpp"
#include "base/gcc_false_positives.hpp"
#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;
using boost::asio::awaitable;
using files::OutputBuffer;
using files::PathCursor;

// Why a job failed: the message of its error line and the failure the caller collects.
struct JobFailure {
  std::string message;
  Failure failure;
};

// A command's standard output is its file list; its standard error only goes into a
// debug line, so little of it is kept.
constexpr std::size_t stdoutBound = std::size_t{64} << 20;
constexpr std::size_t stderrBound = std::size_t{64} << 10;
// What standard error may take on the daemon's host while the command runs.
constexpr std::size_t stderrHostBound = std::size_t{64} << 20;
// A job lists at most this many files: the list and the checks of its names cost memory
// per file, and no real backup comes near it.
constexpr std::size_t maxFiles = 200000;
// Invalid lines logged one by one; past it, one line with their count.
constexpr std::size_t invalidLinesLogged = 100;

// The copy: made on the same server, one copy of a source at a time.
awaitable<std::optional<JobFailure>> makeCopy(const Job& job, const PipelineContext& ctx, CopyLease& lease) {
  auto& server = *ctx.server;
  lxd::CopyArgs args = ctx.copyArgs;
  args.name = job.copyName;
  boost::json::object description = job.sourceRecord;
  editCopyDescription(description, job.request.profileEdits, job.request.ephemeral);
  markCopy(description, job.id);

  // The daemon freezes a running source while copying it, and two overlapping copies of
  // one running container can hang for good: copies of a running container take turns.
  // A stopped one is not frozen, and its copies run side by side.
  std::optional<ContainerLocks::Guard> turn;
  if (lxd::isRunning(job.sourceRecord))
    turn.emplace(co_await ctx.copyTurns->lock(job.request.name));
  // A copy may exist from the moment its request is on its way: a job cut short before the
  // answer still looks for it.
  lease.requested();
  lease.requesting();
  auto copy = co_await server.copyContainer(description, args);
  if (!copy) {
    // The daemon's own refusal, not a request cut short by the job's stop: nothing began.
    if (job.stop.reason() == StopReason::none) lease.refused();
    co_return JobFailure{wire::copySendFailed, copy.failure()};
  }
  pauseAt("copy-requested");
  // A copy can hang in the daemon for good: the job's end cancels it.
  lease.pending(*copy);
  auto copied = co_await server.waitOperation(copy->id);
  // A wait that failed may have been cut short with the copy still under way: the operation
  // stays pending, for the job's end to cancel or wait out before it stops or deletes.
  if (!copied) co_return JobFailure{wire::copyFailed, copied.failure()};
  lease.settled();
  lease.made();
  pauseAt("copy-made");
  co_return std::nullopt;
}

// Whether the copy runs, by its own record.
awaitable<bool> copyRunning(lxd::Server& server, std::string name) {
  auto record = co_await server.getContainer(std::move(name));
  co_return record && *record && lxd::isRunning(**record);
}

awaitable<std::optional<JobFailure>> startCopy(const Job& job, lxd::Server& server, CopyLease& lease) {
  // Named, not braced in the call: g++ 12 frees a braced temporary coroutine argument twice.
  lxd::ContainerStatePut startState{"start", 120, false, false};
  lease.requesting();
  auto start = co_await server.updateContainerState(job.copyName, startState);
  if (!start) {
    if (job.stop.reason() == StopReason::none) lease.refused();
    co_return JobFailure{wire::stateFailed, start.failure()};
  }
  lease.pending(*start);
  auto started = co_await server.waitOperation(start->id);
  // As for the copy: only a wait that ended settles the start.
  if (started) lease.settled();
  // A start that ended while this service was held up past the daemon's few seconds of keeping
  // an ended operation: the copy's state says how it went.
  if (!started && started.failure().text == wire::operationNotFound && co_await copyRunning(server, job.copyName)) {
    lease.settled();
    lease.started();
    co_return std::nullopt;
  }
  if (!started) co_return JobFailure{wire::startFailed, started.failure()};
  lease.started();
  pauseAt("started");
  co_return std::nullopt;
}

// The command's environment: the job's over a root login's.
std::map<std::string, std::string> commandEnvironment(const Job& job) {
  std::map<std::string, std::string> environment{{"HOME", "/root"}, {"USER", "root"}};
  for (const auto& [key, value] : job.request.environment) environment[key] = value;
  return environment;
}

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
// Runs the command and collects its output; its exit status is not looked at, since a
// failing command may still list files. The output is bounded on the daemon's host too: the
// command is given up on (and its copy stopped by the job's end) once either recorded file
// passes its bound there.
awaitable<std::optional<JobFailure>> runCommand(const Job& job, lxd::Server& server, ExecOutputLease& recorded,
                                                OutputBuffer& out, OutputBuffer& err) {
  lxd::ExecRequest execRequest;
  execRequest.command = job.request.command;
  execRequest.environment = commandEnvironment(job);

  job.log.debug(wire::sendingExec);
  auto exec = co_await server.execContainer(job.copyName, std::move(execRequest));
  if (!exec) co_return JobFailure{wire::execSendFailed, exec.failure()};
  const lxd::ExecOutputFiles files = lxd::execOutputFiles(job.copyName, exec->id);
  recorded.recorded(files);
  pauseAt("command-running");
  job.log.debug(wire::execSent);

  lxd::Sink toOut = [&out](std::string_view bytes) { out.write(bytes); };
  lxd::Sink toErr = [&err](std::string_view bytes) { err.write(bytes); };
  const lxd::ExecOutputLimits limits{stdoutBound, stderrHostBound};
  // Missing output would silently miss files, so a failed read fails the job.
  auto followed = co_await server.followExec(std::move(*exec), files, limits, std::move(toOut), std::move(toErr));
  if (!followed) co_return JobFailure{wire::execFailed, followed.failure()};
  using End = lxd::FollowedExec::End;
  if (followed->end == End::outPassedLimit || out.passedBound())
    co_return JobFailure{wire::outputTooLarge, fail(wire::stdoutPastBound(stdoutBound))};
  if (followed->end == End::errPassedLimit)
    co_return JobFailure{wire::outputTooLarge, fail(wire::stderrPastBound(stderrHostBound))};
  job.log.debug(wire::execCompleted);

  std::string errText(err.view());
  if (err.passedBound())
    errText += wire::stderrCut(err.written() - err.size(), err.bound());
  job.log.debug(wire::execFinished, {{"stdout_bytes", out.size()}, {"stderr", errText}});
  co_return std::nullopt;
}
SKIFF_GCC_WARNING_ON

// The paths of the output, as views into it. (An optional failure rather than a Result:
// co_spawn hands back only default-constructible values.)
awaitable<std::optional<Failure>> listFiles(const Job* job, std::string_view output,
                                            std::vector<std::string_view>* paths_) {
  std::vector<std::string_view>& paths = *paths_;
  PathCursor cursor(output);
  std::optional<Failure> tooMany;
  while (auto path = cursor.next()) {
    if (paths.size() == maxFiles) {
      tooMany = fail(wire::tooManyFiles(maxFiles));
      break;
    }
    paths.push_back(*path);
  }
  std::size_t logged = std::min(cursor.invalid(), invalidLinesLogged);
  for (std::size_t i = 0; i < logged; ++i) job->log.error(wire::invalidFilename);
  if (cursor.invalid() > logged) job->log.error(wire::moreInvalidFilenames, {{"count", cursor.invalid() - logged}});
  co_return tooMany;
}

// The job's steps in order; the first failure ends them.
// `current` follows the step under way, for the failure count.
awaitable<std::optional<JobFailure>> runSteps(Job* job_, const PipelineContext* ctx_, CopyLease* lease_,
                                              ExecOutputLease* recorded, Step* current,
                                              std::vector<std::string>* landed) {
  const Job& job = *job_;
  const PipelineContext& ctx = *ctx_;
  CopyLease& lease = *lease_;
  auto& server = *ctx.server;
  JobMetrics& metrics = ctx.metrics;
  job.log.debug("");
  {
    StepTimer timer(metrics.durationOf(Step::copy), Step::copy, current);
    if (auto failed = co_await makeCopy(job, ctx, lease)) co_return failed;
  }
  job.log.debug(wire::copyFinished);

  {
    StepTimer timer(metrics.durationOf(Step::start), Step::start, current);
    if (auto failed = co_await startCopy(job, server, lease)) co_return failed;
  }
  job.log.debug(wire::started);

  OutputBuffer out(stdoutBound), err(stderrBound);
  {
    StepTimer timer(metrics.durationOf(Step::exec), Step::exec, current);
    if (auto failed = co_await runCommand(job, server, *recorded, out, err)) co_return failed;
  }

  StepTimer timer(metrics.durationOf(Step::pull), Step::pull, current);
  job.log.debug(wire::copyingFiles);
  // Proportional to the output, so off the threads that answer requests.
  std::vector<std::string_view> paths;
  auto unlisted = co_await files::onDisk(ctx.disk, listFiles(&job, out.view(), &paths), boost::asio::use_awaitable);
  if (unlisted) co_return JobFailure{wire::pullFailed, *unlisted};

  job.log.debug(wire::copyingDots);
  files::PullSettings pullSettings;
  // The pull ends on the job's stop as well as on a cancellation of this task.
  pullSettings.stop = files::StopView(job.stop.asked());
  if (ctx.manifest) pullSettings.manifestName = job.copyName + ".sha256";
  // Recorded before the first link, so that a job cut short leaves none of them.
  Registry* registry = &ctx.registry;
  Job* landing = job_;
  pullSettings.beforeLinking = [registry, landing](std::vector<std::string> names) {
    return registry->markLanded(*landing, std::move(names));
  };
  pullSettings.landedNames = landed;
  pullSettings.method = ctx.pullMethod;
  pullSettings.environment = commandEnvironment(job);
  auto pulled = co_await files::pullFiles(ctx.server, job.log, job.copyName, std::move(paths), ctx.destination,
                                          job.id, ctx.disk, files::PullCounters{metrics.pulledBytes, metrics.pulledFiles},
                                          pullSettings);
  if (!pulled) co_return JobFailure{wire::pullFailed, pulled.failure()};

  job.log.info(wire::completed);
  co_return std::nullopt;
}


// The failure a job cut short reports, by why it was stopped.
JobFailure stoppedFailure(StopReason why, const PipelineContext& ctx) {
  switch (why) {
    case StopReason::timedOut: return {wire::jobTimedOut, fail(wire::timedOut(ctx.jobTimeoutText))};
    case StopReason::shuttingDown: return {wire::cancelled, fail(wire::shuttingDown)};
    default: return {wire::cancelled, fail(wire::cancelledByRequest)};
  }
}

// Removes names a job linked but may not report (on the disk pool: it blocks).
awaitable<int> removeNames(std::string directory, const std::vector<std::string>& names) {
  removeLandedNames(directory, names);
  co_return 0;
}

// A failure stored and offered; or every name linked, the success stored (it is offered
// once the copy's end is over). What the store did not take, for a success.
awaitable<std::optional<Failure>> recordEnd(Job* job, Registry* registry, std::optional<Failure> failure,
                                            const std::vector<std::string>* landed, asio::steady_timer* recordedOrLate) {
  if (failure) {
    co_await registry->finish(*job, std::move(*failure));
    co_return std::nullopt;
  }
  std::optional<Failure> notStored = co_await registry->markLinked(*job, *landed);
  recordedOrLate->cancel();
  co_return notStored;
}

// Whatever the job left on the daemon, ended: an operation cut short given a moment to end
// (what it made is then cleaned up too), the recorded output removed before the stop (the
// files' API path goes with an ephemeral copy, the files do not), the copy stopped; a stop
// the daemon could not be brought to do is owed, and retried until it is done.
awaitable<void> endCopy(Job* job, CopyLease* lease, ExecOutputLease* recorded, const PipelineContext* ctx,
                        asio::steady_timer* recordedOrLate) {
  co_await lease->settlePending(std::chrono::seconds(10));
  co_await recorded->remove();
  // A success is stopped only once it is stored, so that a crash during the stop still finds
  // it (both run on this job's one thread, so the look and the wait cannot miss the write).
  // A store that stalls past the timer keeps the copy running no longer.
  if (recordedOrLate && !job->recorded) co_await recordedOrLate->async_wait(asio::as_tuple(asio::use_awaitable));
  if (lease->mayHoldCopy()) {
    pauseAt("stopping");
    StepTimer timer(ctx->metrics.durationOf(Step::stop), Step::stop, nullptr);
    if (!co_await lease->stop())
      ctx->registry.oweStop(ctx->server, co_await asio::this_coro::executor, *job);
  }
  job->copyEnded = true;
  pauseAt("stopped");
}

// The job's deadline: its acceptance plus the timeout, clamped to the clock's range.
std::chrono::steady_clock::time_point deadlineOf(const Job& job, const PipelineContext& ctx) {
  using Clock = std::chrono::steady_clock;
  auto timeout = std::chrono::duration_cast<Clock::duration>(ctx.jobTimeout);
  if (timeout > Clock::time_point::max() - job.createdAt) return Clock::time_point::max();
  return job.createdAt + timeout;
}

}  // namespace

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
awaitable<void> runJob(std::shared_ptr<Job> job, const PipelineContext& ctx) {
  namespace asio = boost::asio;
  CopyLease lease(ctx.server, job->log, job->copyName, job->request.ephemeral);
  ExecOutputLease recorded(ctx.server);
  JobMetrics& metrics = ctx.metrics;
  metrics.running.fetch_add(1, std::memory_order_relaxed);
  Step current = Step::copy;
  std::optional<JobFailure> failure;
  std::vector<std::string> landed;  // the names the pull landed, for the caller who collects
  // The steps run as a task of their own, so that a stop ends them where they stand while
  // this task goes on to report and to clean up. A stop may be asked on any thread; the
  // cancellation is emitted on this job's executor. The signal outlives this task for a
  // wake-up still queued.
  auto executor = co_await asio::this_coro::executor;
  auto cancelSteps = std::make_shared<asio::cancellation_signal>();
  job->stop.onAsk([executor, cancelSteps] {
    asio::post(executor, [cancelSteps] { cancelSteps->emit(asio::cancellation_type::terminal); });
  });
  // Counted from the job's acceptance: a job that waited for its turn has had that time.
  asio::steady_timer deadline(executor, deadlineOf(*job, ctx));
  deadline.async_wait([job](boost::system::error_code ec) {
    if (!ec) job->stop.ask(StopReason::timedOut);
  });
  // Last resort: a fault inside one job fails that job, never the service.
  if (job->stop.reason() == StopReason::none) {
    try {
      failure = co_await asio::co_spawn(executor, runSteps(job.get(), &ctx, &lease, &recorded, &current, &landed),
                                        asio::bind_cancellation_slot(cancelSteps->slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      failure = JobFailure{wire::unexpectedFailure, fail(wire::internalError(e.what()))};
    } catch (...) {
      failure = JobFailure{wire::unexpectedFailure, fail(wire::internalError(wire::unknownException))};
    }
  }
  // A wake-up still queued then emits into nothing.
  cancelSteps->slot().clear();
  deadline.cancel();
  // From here the job has ended: a cancel is told so. A stop asked before wins, whatever
  // the steps made of it: the caller was told the job would fail.
  if (StopReason why = job->stop.close(); why != StopReason::none) failure = stoppedFailure(why, ctx);

  // The outcome's record and the copy's end go side by side: a store that stalls must not
  // keep a copy running (nor the shutdown waiting on it), and a copy slow to stop must not
  // hold back a failure. A failure is offered once stored; a success is stored before the
  // copy's stop is known, so that a crash during the stop still reports it (the next start
  // stops the copy), and offered once the stop has been tried.
  if (failure) {
    job->log.error(failure->message, {{"error", failure->failure}});
    bump(metrics.failed[static_cast<std::size_t>(current)]);
  }
  std::optional<Failure> ending;
  if (failure) ending = failure->failure;
  asio::steady_timer recordedOrLate(executor, std::chrono::seconds(5));
  asio::steady_timer* successStored = failure ? nullptr : &recordedOrLate;
  using namespace asio::experimental::awaitable_operators;
  std::optional<Failure> notStored =
      co_await (recordEnd(job.get(), &ctx.registry, ending, &landed, &recordedOrLate) &&
                endCopy(job.get(), &lease, &recorded, &ctx, successStored));
  // A success the store could not take fails the job, and its names go again: a restart would
  // otherwise find the job cut short and remove them then, after a success had been told.
  if (!failure && notStored) {
    co_await files::onDisk(ctx.disk, removeNames(ctx.destination, landed), asio::use_awaitable);
    failure = JobFailure{wire::storeWriteFailed, *notStored};
    job->log.error(failure->message, {{"error", failure->failure}});
    bump(metrics.failed[static_cast<std::size_t>(Step::pull)]);
    co_await ctx.registry.finish(*job, failure->failure);
  }
  if (!failure) {
    bump(metrics.finished);
    ctx.registry.finish(*job, std::move(landed));
  }
  ctx.registry.leave(*job);
  pauseAt("outcome-stored");
  metrics.running.fetch_sub(1, std::memory_order_relaxed);
}

SKIFF_GCC_WARNING_ON

}  // namespace skiff::jobs
