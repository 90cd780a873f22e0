#include "jobs/pipeline.hpp"

#include <exception>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "jobs/copy_description.hpp"
#include "jobs/file_list.hpp"
#include "jobs/memory_buffer.hpp"
#include "lxd/file_pull.hpp"

namespace skiff::jobs {
namespace {

using boost::asio::awaitable;

// How far a job got, for the last-resort catch: whether its outcome is reported and
// whether there is a copy to stop.
struct Progress {
  bool reported = false;
  bool copyMade = false;
};

std::string boundText(std::size_t bound) { return std::to_string(bound >> 20) + " MiB"; }

// Ends the job with a failure (not itself a coroutine: it hands Error's task back).
awaitable<void> failJob(const BackupCommand& job, const PipelineContext& ctx, Progress& progress, Failure failure,
                        std::string message, bool stopCopy = true) {
  progress.reported = true;
  return Error(job, ctx, std::move(failure), std::move(message), stopCopy);
}

awaitable<void> steps(BackupCommand& job, const PipelineContext& ctx, Progress& progress) {
  auto& server = ctx.client.server;

  job.log.debug("");
  lxd::CopyArgs args = ctx.client.copyArgs();
  args.name = job.destName;
  editCopyDescription(job.dstCt, job.Profiles, job.Ephemeral);

  // The daemon freezes a running source while copying it, and two overlapping copies of
  // one running container can hang for good: copies of one container take turns.
  std::optional<Failure> copyFailure;
  std::string copyMessage;
  {
    auto turn = co_await ctx.copyLocks->lock(job.Name);
    auto copy = co_await server->copyContainer(job.dstCt, args);
    if (!copy) {
      copyFailure = copy.failure();
      copyMessage = "failed to send copy command";
    } else if (auto copied = co_await server->waitOperation(copy->id); !copied) {
      // A failed copy leaves no container behind, so there is nothing to stop.
      copyFailure = copied.failure();
      copyMessage = "copy operation failed";
    }
  }
  if (copyFailure) co_return co_await failJob(job, ctx, progress, *copyFailure, copyMessage, false);
  progress.copyMade = true;
  job.log.debug("copy finished");

  // Named, not braced in the call: g++ 12 frees a braced temporary coroutine argument twice.
  lxd::ContainerStatePut startState{"start", 120, false, false};
  auto start = co_await server->updateContainerState(job.destName, startState);
  if (!start) co_return co_await failJob(job, ctx, progress, start.failure(), "failed to update lxc state");
  if (auto started = co_await server->waitOperation(start->id); !started)
    co_return co_await failJob(job, ctx, progress, started.failure(), "starting lxc failed");
  job.log.debug("starting copied lxc");

  lxd::ExecRequest request;
  request.command = job.Command;
  request.environment = {{"HOME", "/root"}, {"USER", "root"}};
  for (const auto& [key, value] : job.Environment) request.environment[key] = value;

  job.log.debug("sending exec operation to copied lxc");
  auto exec = co_await server->execContainer(job.destName, std::move(request));
  if (!exec) co_return co_await failJob(job, ctx, progress, exec.failure(), "failed to send exec operation");
  job.log.debug("exec operation sent");
  // The command's exit status is not looked at: a failing command may still list files.
  auto finished = co_await server->waitOperation(exec->id);
  if (!finished) co_return co_await failJob(job, ctx, progress, finished.failure(), "exec operation failed");

  job.log.debug("exec operation completed; waiting for buffers to be flushed");
  MemoryBuffer out, err;
  lxd::Sink toOut = [&out](std::string_view bytes) { out.Write(bytes); };
  lxd::Sink toErr = [&err](std::string_view bytes) { err.Write(bytes); };
  // Missing output would silently miss files, so a failed read fails the job.
  if (auto read = co_await server->readExecOutput(*finished, toOut, toErr); !read)
    co_return co_await failJob(job, ctx, progress, read.failure(), "exec operation failed");
  if (out.passedBound())
    co_return co_await failJob(job, ctx, progress, fail("standard output passed the " + boundText(out.bound()) + " bound"),
                                "exec output too large");

  std::string errText = err.String();
  if (err.passedBound())
    errText += "\n[cut: " + std::to_string(err.written() - err.Len()) + " more bytes past the " +
               boundText(err.bound()) + " bound]";
  job.log.debug("exec operation finished", {{"stdout_bytes", out.Len()}, {"stderr", errText}});

  job.log.debug("copying files");
  FileList files = readFileList(out.view());
  for (std::size_t i = 0; i < files.invalid; ++i) job.log.error("invalid filename");

  job.log.debug("copying...");
  auto pulled = co_await lxd::LXCPullFile(server, job.log, job.destName, std::move(files.paths), ctx.destination);
  if (!pulled) co_return co_await failJob(job, ctx, progress, pulled.failure(), "copy failed");

  job.log.info("operation completed");
  progress.reported = true;
  std::string noMessage;
  co_await Error(job, ctx, std::nullopt, noMessage);
}

awaitable<void> runJob(BackupCommand job, const PipelineContext* ctx) {
  co_await process(std::move(job), *ctx);
}

}  // namespace

awaitable<void> process(BackupCommand job, const PipelineContext& ctx) {
  Progress progress;
  std::string crash;
  try {
    co_await steps(job, ctx, progress);
    co_return;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  // Last resort: a fault inside one job fails that job, never the service.
  if (progress.reported) {
    job.log.error("job ended by an exception after its outcome", {{"error", fail(crash)}});
    co_return;
  }
  Failure failure = fail("internal error: " + crash);
  try {
    std::string message = "job failed unexpectedly";
    co_await Error(job, ctx, failure, message, progress.copyMade);
  } catch (...) {
    job.log.error("stopping the copy after an internal error failed", {{"error", failure}});
  }
}

awaitable<void> Error(BackupCommand job, const PipelineContext& ctx, std::optional<Failure> failure,
                      std::string message, bool stopCopy) {
  if (failure) {
    job.log.error(message, {{"error", *failure}});
    // The stream keeps the failure until the first status query takes it.
    if (job.err) job.err->offer(*failure);
  }

  if (stopCopy) {
    auto& server = ctx.client.server;
    // A forced stop: the daemon kills the copy instead of asking it to shut down.
    lxd::ContainerStatePut stopState{"stop", 2, true, false};
    auto stop = co_await server->updateContainerState(job.destName, stopState);
    if (!stop) {
      job.log.error("failed to update lxc state", {{"error", stop.failure()}});
    } else {
      job.log.debug("stopping lxc");
      if (auto stopped = co_await server->waitOperation(stop->id); !stopped)
        job.log.error("stopping lxc failed", {{"error", stopped.failure()}});
      else
        job.log.debug("lxc stopped");
    }
  }

  if (!failure && job.err) job.err->end();
}

PersistentOperations::Starter pipelineStarter(boost::asio::any_io_executor executor, const PipelineContext& ctx) {
  // By reference: start-up keeps the context for the life of the process and may fill in
  // the destination after the registry has started.
  const PipelineContext* context = &ctx;
  return [executor, context](BackupCommand job) {
    logging::Entry log = job.log;
    boost::asio::co_spawn(executor, runJob(std::move(job), context), [log](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log.error("job task ended by an exception", {{"error", fail(ex.what())}});
      } catch (...) {
        log.error("job task ended by an exception");
      }
    });
  };
}

}  // namespace skiff::jobs
