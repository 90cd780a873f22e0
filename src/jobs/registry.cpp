#include "jobs/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/task_end.hpp"
#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

// A sweep two hours after the task starts, and two hours after the end of each sweep.
// The registry outlives the service's executors, so a plain pointer is safe.
asio::awaitable<void> sweepForever(Registry* registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(Registry::sweepEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    registry->sweep(std::chrono::steady_clock::now());
  }
}

}  // namespace

void Registry::add(std::shared_ptr<Job> job) {
  job->log.debug(wire::captured);
  std::lock_guard lock(mutex_);
  jobs_[job->id] = std::move(job);
}

JobStatus Registry::collect(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return {JobStatus::State::unknown, std::nullopt};
    job = it->second;
  }
  // Outside the lock: looking never waits, and collecting a failure is one step of the outcome.
  Outcome::Look look = job->outcome.collect();
  switch (look.state) {
    case Outcome::State::failed:
      remove(id);
      return {JobStatus::State::failed, std::move(look.failure)};
    case Outcome::State::finished:
      remove(id);
      return {JobStatus::State::finished, std::nullopt, std::move(look.files)};
    default:
      return {JobStatus::State::running, std::nullopt};
  }
}

void Registry::remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    lock.unlock();
    serviceLog_.error(wire::deleteMissed);
    return;
  }
  // Written before the entry goes and under the lock, so that of two removals that meet
  // exactly one writes this line and the other the miss. Writing a line never waits on
  // the registry, so holding the lock here cannot deadlock.
  it->second->log.debug(wire::deleted);
  jobs_.erase(it);
}

void Registry::withdraw(const std::string& id) {
  std::lock_guard lock(mutex_);
  jobs_.erase(id);
}

Registry::Cancel Registry::cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return Cancel::unknown;
    job = it->second;
  }
  // Outside the lock: the stop's wake-up posts to the job's executor.
  return job->stop.ask(StopReason::cancelled) == StopRequest::Asked::ended ? Cancel::ended : Cancel::asked;
}

std::vector<std::string> Registry::ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(jobs_.size());
  for (auto& entry : jobs_) keys.push_back(entry.first);
  return keys;
}

void Registry::sweep(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Job>> old;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, job] : jobs_)
      // A job still running is never swept: its outcome would be lost while it runs.
      if (now - job->createdAt > maxAge && job->outcome.state() != Outcome::State::running) old.push_back(job);
  }
  // remove takes the lock itself; a job removed meanwhile makes it log a miss.
  for (auto& job : old) {
    job->log.debug(wire::deletingOld);
    remove(job->id);
  }
}

void Registry::startSweeping(asio::any_io_executor executor) {
  asio::co_spawn(executor, sweepForever(this), logging::logTaskEnd(serviceLog_, wire::pruningEnded));
}

}  // namespace skiff::jobs
