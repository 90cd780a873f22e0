// Start-up with a store: the jobs it shows running belonged to a process that is gone.

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/gcc_false_positives.hpp"
#include "base/wire_texts.hpp"
#include "jobs/copy_lease.hpp"
#include "jobs/landed_names.hpp"
#include "jobs/registry.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

// Interrupted jobs recovered at once: the daemon handles a few dozen requests side by side
// well, and a hundred interrupted jobs one after another outlast systemd's start timeout.
constexpr std::size_t recoveringAtOnce = 16;

// What recovering each job shares with the others.
struct Recovering {
  std::shared_ptr<lxd::Server> server;
  store::JobStore& store;
  const std::string& destination;
  const logging::Entry& log;
  std::vector<store::StoredJob*> jobs;  // every job held: an ended one's copy may be left too
  std::size_t next = 0;  // the workers all run on one thread
  Recovered counts;
};

// One of the workers: takes the next job until none is left.
SKIFF_GCC_FRAME_DELETE_WARNING_OFF
asio::awaitable<void> recoverSome(Recovering* work) {
  while (work->next < work->jobs.size()) {
    store::StoredJob& job = *work->jobs[work->next++];
    logging::Entry jobLog =
        work->log.with({{"reqID", job.id}, {"container", job.container}, {"copy", job.copyName}});
    // Through the copy's lease, as a job's own end would: operations still under way on it
    // end first, and only a copy with this job's mark is touched.
    CopyLease lease(work->server, jobLog, job.copyName, job.ephemeral);
    switch (co_await lease.recover(job.id)) {
      case CopyLease::Recovered::stopped: ++work->counts.copiesStopped; break;
      case CopyLease::Recovered::deleted: ++work->counts.copiesDeleted; break;
      default: break;
    }
    // An ended job's copy was only looked after: its process may have died before the stop
    // of a success already stored, or of a failure already offered.
    if (job.state != JobState::running) continue;
    // Names marked landed: the job was cut short while linking, or before its success was
    // stored. Either way it reports no names, so none stay.
    work->counts.namesRemoved += removeLandedNames(work->destination, job.files);
    job.files.clear();
    job.state = JobState::failed;
    job.failureText = wire::interrupted;
    // The workers' writes meet in the store's queue and share its commits.
    if (auto fault = co_await work->store.recordFailure(job.id, job.failureText)) {
      jobLog.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
      ++work->counts.failedWrites;
    }
  }
}
SKIFF_GCC_WARNING_ON

}  // namespace

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
asio::awaitable<Recovered> Registry::recover(std::shared_ptr<lxd::Server> server, std::string destination,
                                             logging::Entry log) {
  if (!store_) co_return Recovered{};
  std::vector<store::StoredJob> jobs = store_->load();
  // Stops a gone process owed: asked again once the service runs (payOwedStops), with the
  // same growing pause, since a daemon away then may stay away for long.
  owedAtStart_ = store_->loadOwed();
  Recovering work{server, *store_, destination, log, {}, 0, {}};
  for (auto& job : jobs) {
    work.jobs.push_back(&job);
    work.counts.interrupted += job.state == JobState::running;
  }

  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, recoverSome(&work), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(recoveringAtOnce, work.jobs.size()); ++i)
    workers.push_back(asio::co_spawn(executor, recoverSome(&work), asio::deferred));
  if (!workers.empty())
    co_await asio::experimental::make_parallel_group(std::move(workers))
        .async_wait(asio::experimental::wait_for_all(), asio::deferred);

  for (auto& job : jobs) {
    restore(job);
    ++work.counts.jobs;
  }
  co_return work.counts;
}
SKIFF_GCC_WARNING_ON

}  // namespace skiff::jobs
