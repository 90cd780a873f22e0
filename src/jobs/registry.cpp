#include "jobs/registry.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/task_end.hpp"
#include "base/fault_point.hpp"
#include "base/gcc_false_positives.hpp"
#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

// A sweep at once, and two hours after the end of each sweep. The registry outlives the
// service's executors, so a plain pointer is safe.
asio::awaitable<void> sweepForever(Registry* registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    registry->sweep(std::chrono::steady_clock::now());
    timer.expires_after(Registry::sweepEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
// The insert of an admitted job's row, as a task of its own that hands its result over a
// channel: the POST may end first (a refused job), and either may run on any thread.
asio::awaitable<void> insertRow(store::JobStore* store, store::StoredJob job, std::shared_ptr<Admission::Channel> channel) {
  store::JobStore::Done done = co_await store->insert(std::move(job));
  // Room for one: never waits.
  channel->try_send(boost::system::error_code{}, std::move(done));
}
SKIFF_GCC_WARNING_ON

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<store::StoreFault> Registry::openStore(const std::string& directory) {
  auto opened = store::JobStore::open(directory);
  if (auto* fault = std::get_if<store::StoreFault>(&opened)) return *fault;
  store_ = std::move(std::get<std::unique_ptr<store::JobStore>>(opened));
  return std::nullopt;
}

const std::string& Registry::storeFile() const {
  static const std::string none;
  return store_ ? store_->file() : none;
}

void Registry::pauseAfterInsert(std::chrono::milliseconds pause) {
  if (store_) store_->pauseAfterInsert(pause);
}

std::optional<Admission> Registry::admit(asio::any_io_executor executor, const std::string& id,
                                         const std::string& container, bool ephemeral) {
  // The seat first: past MAX_JOBS nothing of the job is written or asked.
  std::size_t taken = inFlight_.fetch_add(1);
  if (maxJobs_ != 0 && taken >= maxJobs_) {
    inFlight_.fetch_sub(1);
    return std::nullopt;
  }
  std::shared_ptr<Admission::Channel> channel;
  if (store_) {
    // The job goes on disk while the daemon is asked: after a crash it is either known or
    // never was, and no copy exists without it.
    channel = std::make_shared<Admission::Channel>(executor, 1);
    store::StoredJob row{.id = id,
                         .container = container,
                         .copyName = wire::copyName(container, id),
                         .ephemeral = ephemeral,
                         .createdUnixMs = unixMsNow()};
    asio::co_spawn(executor, insertRow(store_.get(), std::move(row), channel), asio::detached);
  }
  return Admission(*this, id, std::move(channel));
}

void Registry::abandon(Admission& admission) {
  // A refused job leaves the store again, queued behind its insert; one that a crash catches
  // in between ends "interrupted" at the next start, never with a copy.
  if (admission.hasRow() && store_) store_->removeLater(admission.id());
  releaseSeat();
}

void Registry::releaseSeat() { inFlight_.fetch_sub(1); }

void Registry::leave(Job& job) {
  if (job.seated.exchange(false)) releaseSeat();
}

asio::awaitable<bool> Registry::enter(std::shared_ptr<Job> job, Admission admission, PipelineStarter startPipeline) {
  job->seated = true;
  admission.handOver();
  std::string id = job->id;
  if (addAndStart(std::move(job), startPipeline)) co_return true;
  releaseSeat();
  if (store_ && admission.hasRow()) {
    if (auto fault = co_await store_->remove(id)) serviceLog_.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
  }
  co_return false;
}

bool Registry::enterUnstored(std::shared_ptr<Job> job, const PipelineStarter& startPipeline) {
  return addAndStart(std::move(job), startPipeline);
}

bool Registry::addAndStart(std::shared_ptr<Job> job, const PipelineStarter& startPipeline) {
  job->log.debug(wire::adding);
  add(job);
  job->log.debug(wire::starting);
  // The starter decides, atomically against the shutdown, whether the job is taken at all.
  if (startPipeline(job)) return true;
  withdraw(job->id);
  return false;
}

void Registry::add(std::shared_ptr<Job> job) {
  job->log.debug(wire::captured);
  std::lock_guard lock(mutex_);
  std::string id = job->id;
  jobs_[id] = Entry{std::move(job), std::nullopt};
}

asio::awaitable<std::optional<Failure>> Registry::markLanded(Job& job, std::vector<std::string> names) {
  // Sealed first: from here a stop cannot cut the links short, and a cancel is told so.
  // The text is never seen: the job's end replaces it with the stop's own failure.
  if (StopReason why = job.stop.seal(); why != StopReason::none) co_return fail(wire::interrupted);
  if (!store_) co_return std::nullopt;
  if (auto fault = co_await store_->markLanded(job.id, std::move(names))) {
    job.log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
    co_return fail(wire::jobNotStored(*fault));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> Registry::markLinked(Job& job, const std::vector<std::string>& names) {
  if (store_) {
    if (auto fault = co_await store_->recordSuccess(job.id, names)) {
      job.log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
      co_return fail(wire::outcomeNotStored(*fault));
    }
  }
  job.recorded = true;
  co_return std::nullopt;
}

void Registry::finish(Job& job, std::vector<std::string> names) {
  job.outcome.reportSuccess(std::move(names));
}

asio::awaitable<void> Registry::finish(Job& job, Failure failure) {
  if (store_) {
    if (auto fault = co_await store_->recordFailure(job.id, failure.text))
      job.log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
  }
  job.recorded = true;
  job.outcome.reportFailure(std::move(failure));
}

JobStatus Registry::collect(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return {};
    // Taken by a query whose answer is on its way: the job reads as running meanwhile.
    if (it->second.answering) return {true, JobState::running};
    job = it->second.job;
  }
  // Outside the lock: looking never waits, and collecting a failure is one step of the outcome.
  Outcome::Look look = job->outcome.collect();
  if (look.state == JobState::running || (look.state == JobState::failed && !look.failure))
    return {true, JobState::running};
  JobStatus status{true, look.state, look.failure, {}};
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.answering) {
      // Two queries met: the other one answers, this one tells the job running.
      job->outcome.giveBack(std::move(look));
      return {true, JobState::running};
    }
    if (look.state == JobState::finished) status.files = look.files;
    it->second.answering = std::move(look);
  }
  return status;
}

void Registry::answered(const std::string& id, bool written) {
  if (written) {
    forget(id);
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second.answering) return;
  it->second.job->outcome.giveBack(std::move(*it->second.answering));
  it->second.answering.reset();
}

void Registry::forget(const std::string& id) {
  if (store_) {
    // After the answer: a crash before this is durable tells the outcome once more after a
    // restart, never not at all.
    store_->removeLater(id, [log = serviceLog_](store::JobStore::Done done) {
      if (done) log.error(wire::storeWriteFailed, {{"error", fail(*done)}});
      else pauseAt("collected");
    });
  }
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
  it->second.job->log.debug(wire::deleted);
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
    job = it->second.job;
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
    for (auto& [id, entry] : jobs_)
      // A job still running is never swept: its outcome would be lost while it runs; nor one
      // whose answer is on its way.
      if (now - entry.job->createdAt > maxAge && !entry.answering &&
          entry.job->outcome.state() != JobState::running)
        old.push_back(entry.job);
  }
  // forget takes the lock itself; a job removed meanwhile makes it log a miss.
  for (auto& job : old) {
    job->log.debug(wire::deletingOld);
    forget(job->id);
  }
}

void Registry::startSweeping(asio::any_io_executor executor) {
  asio::co_spawn(executor, sweepForever(this), logging::logTaskEnd(serviceLog_, wire::pruningEnded));
}

void Registry::restore(const store::StoredJob& stored) {
  // Its age carries over: the sweep counts from its creation, not from this start.
  auto now = std::chrono::system_clock::now();
  auto created = std::chrono::system_clock::time_point(std::chrono::milliseconds(stored.createdUnixMs));
  auto age = std::max(std::chrono::steady_clock::duration::zero(),
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - created));
  JobRequest request;
  request.name = stored.container;
  request.ephemeral = stored.ephemeral;
  auto job = std::make_shared<Job>(stored.id, std::move(request), boost::json::object{},
                                   serviceLog_.with({{"reqID", stored.id}}), std::chrono::steady_clock::now() - age);
  if (stored.state == JobState::failed)
    job->outcome.reportFailure(fail(stored.failureText));
  else if (stored.state == JobState::finished)
    job->outcome.reportSuccess(stored.files);
  // Its steps are over: a cancel is told so.
  job->stop.close();
  std::lock_guard lock(mutex_);
  jobs_[stored.id] = Entry{std::move(job), std::nullopt};
}

}  // namespace skiff::jobs
