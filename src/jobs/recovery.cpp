#include "jobs/recovery.hpp"

#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

// Waits for an operation the daemon took; false (logged) when it failed.
boost::asio::awaitable<bool> settled(lxd::Server& server, const Result<lxd::Operation>& started,
                                     const logging::Entry& log, const char* what) {
  if (!started) {
    log.error(what, {{"error", started.failure()}});
    co_return false;
  }
  auto done = co_await server.waitOperation(started->id);
  if (!done) log.error(what, {{"error", done.failure()}});
  co_return static_cast<bool>(done);
}

// What the copy of one interrupted job needs: a forced stop while it runs (the daemon then
// removes an ephemeral one itself), a deletion of an ephemeral one that never ran.
boost::asio::awaitable<void> settleCopy(lxd::Server& server, const StoredJob& job, const logging::Entry& log,
                                        Recovered& counts) {
  auto found = co_await server.getContainer(job.copyName);
  if (!found) {
    log.error(wire::stopFailed, {{"error", found.failure()}});
    co_return;
  }
  if (!*found) co_return;
  if (lxd::isRunning(**found)) {
    log.info(wire::recoveringCopy);
    lxd::ContainerStatePut stopState{"stop", 2, true, false};
    auto stop = co_await server.updateContainerState(job.copyName, stopState);
    if (co_await settled(server, stop, log, wire::stopFailed)) ++counts.copiesStopped;
  } else if (job.ephemeral) {
    auto deletion = co_await server.deleteContainer(job.copyName);
    if (co_await settled(server, deletion, log, wire::deleteFailed)) ++counts.copiesDeleted;
  }
}

}  // namespace

boost::asio::awaitable<Recovered> recoverJobs(JobStore& store, lxd::Server& server, Registry& registry,
                                              logging::Entry log) {
  Recovered counts;
  std::vector<StoredJob> jobs = store.load();
  for (auto& job : jobs) {
    if (job.state == StoredJob::State::running) {
      ++counts.interrupted;
      logging::Entry jobLog = log.with({{"reqID", job.id}, {"container", job.container}, {"copy", job.copyName}});
      co_await settleCopy(server, job, jobLog, counts);
      job.state = StoredJob::State::failed;
      job.failureText = wire::interrupted;
      std::string text = job.failureText;
      if (auto fault = co_await store.recordFailure(job.id, std::move(text))) {
        jobLog.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
        ++counts.failedWrites;
      }
    }
    registry.restore(job);
    ++counts.jobs;
  }
  co_return counts;
}

}  // namespace skiff::jobs
