/*
 * Keeps each started job in a list until its pipeline returns, so that a shutdown can find it.
 * start() enters the job and spawns track(), which runs the pipeline and then removes the entry.
 * stopAll() closes the intake, asks the listed jobs to stop and sleeps on a timer that the last
 * track() cancels.
 */
#include "jobs/job_runner.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "logging/task_end.hpp"

namespace skiff::jobs {

namespace asio = boost::asio;

bool JobRunner::start(std::shared_ptr<Job> job) {
  std::list<std::shared_ptr<Job>>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    entry = live_.insert(live_.end(), job);
  }
  // Copied now, because the spawn below moves `job` into the task.
  logging::Entry log = job->log;
  asio::co_spawn(executor_, track(this, std::move(job), entry), logging::logTaskEnd(log, wire::jobTaskEnded));
  return true;
}

asio::awaitable<void> JobRunner::track(JobRunner* self, std::shared_ptr<Job> job,
                                       std::list<std::shared_ptr<Job>>::iterator entry) {
  co_await runJob(job, self->ctx_);
  bool drained = false;
  {
    std::lock_guard lock(self->mutex_);
    self->live_.erase(entry);
    drained = self->stopping_ && self->live_.empty();
  }
  if (drained && self->drained_) self->drained_->cancel();
}

asio::awaitable<std::size_t> JobRunner::stopAll(std::chrono::steady_clock::duration limit) {
  std::vector<std::shared_ptr<Job>> asked;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    asked.assign(live_.begin(), live_.end());
  }
  // Done on a copy and without the lock, since ask() may run a job's wake-up inline.
  for (auto& job : asked) job->stop.ask(StopReason::shuttingDown);
  if (asked.empty()) co_return 0;

  asio::steady_timer timer(executor_, limit);
  drained_ = &timer;
  // Cancelling a timer that nobody waits on yet wakes nothing, so an already empty list must be
  // noticed here.
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    left = !live_.empty();
  }
  // as_tuple delivers the cancel as an error code instead of an exception.
  if (left) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  drained_ = nullptr;
  std::lock_guard lock(mutex_);
  // What could not be done in time is told, job by job: the next start ends the rest.
  for (auto& job : live_) {
    if (!job->copyEnded) job->log.warning(wire::copyNotStopped);
    if (!job->recorded) job->log.warning(wire::outcomeNotStoredAtExit);
  }
  co_return asked.size();
}

}  // namespace skiff::jobs
