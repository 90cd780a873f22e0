#pragma once
// The job registry: every job the service still remembers, by job id, with its status, and
// the one owner of the job store. Its verbs follow a job's life: admit (the row written while
// the daemon is asked), markLanded (the names about to be linked), markLinked and finish (the
// outcome, stored before it is offered), collect and answered (the outcome leaves only once
// its answer is written), sweep and recover. One lock over one map; a job is visible from
// the moment it is entered.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/admission.hpp"
#include "jobs/job.hpp"
#include "jobs/recovered.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"
#include "store/job_state.hpp"
#include "store/job_store.hpp"

namespace skiff::jobs {

using store::JobState;

// What the status query tells about one job id.
struct JobStatus {
  bool known = false;                     // false: no such job is held
  JobState state = JobState::running;     // with known
  std::optional<Failure> failure;         // with failed
  std::vector<std::string> files;         // with finished: the landed base names, in landing order
};

// Starts a registered job's pipeline in a task of its own; false, with nothing started,
// once the service is shutting down.
using PipelineStarter = std::function<bool(std::shared_ptr<Job>)>;

class Registry : private AdmissionOwner {
 public:
  // A job whose outcome nobody collects is forgotten at the first sweep after it is this
  // old; a job still running stays.
  static constexpr std::chrono::hours maxAge{2};
  static constexpr std::chrono::seconds sweepEvery{7200};

  // `serviceLogger` takes the lines that name no job.
  explicit Registry(logging::Logger& serviceLogger) : serviceLog_(serviceLogger) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens the store in `directory`, which the registry then owns; without one, jobs live in
  // memory only. A fault is given back for start-up's fatal line. Before serving.
  std::optional<store::StoreFault> openStore(const std::string& directory);
  bool stored() const { return store_ != nullptr; }
  const std::string& storeFile() const;
  // Fault point for tests: a pause after each durable insert.
  void pauseAfterInsert(std::chrono::milliseconds pause);
  // MAX_JOBS: jobs admitted and not yet ended; zero is no bound. Before serving.
  void limitJobs(std::size_t maxJobs) { maxJobs_ = maxJobs; }
  std::size_t maxJobs() const { return maxJobs_; }

  // Start-up: the jobs the store shows running belonged to a process that is gone. Their
  // copies are ended, the names they may have linked in `destination` removed, and they end
  // as interrupted; every job the store holds is then known again. Before serving.
  boost::asio::awaitable<Recovered> recover(std::shared_ptr<lxd::Server> server, std::string destination,
                                            logging::Entry log);

  // Takes a seat for a job about to be looked at and, with a store, starts its row's durable
  // insert while the caller goes on; nothing (no seat, no row) once MAX_JOBS are in flight.
  std::optional<Admission> admit(boost::asio::any_io_executor executor, const std::string& id,
                                 const std::string& container, bool ephemeral);
  // Registers an admitted job and starts its pipeline; the job is visible to status queries
  // before this returns. False, with the job not kept (nor its row), once the service is
  // shutting down.
  boost::asio::awaitable<bool> enter(std::shared_ptr<Job> job, Admission admission, PipelineStarter startPipeline);
  // The test's and the memory-only way in: enter without a row.
  bool enterUnstored(std::shared_ptr<Job> job, const PipelineStarter& startPipeline);

  // Before the first of `names` is linked: they are recorded as the ones to remove should the
  // job be cut short (a crash included). A stop asked before this wins; one asked after is
  // told the job has ended, since its names are on their way. The failure that ends the job
  // otherwise (the stop's, or the store's).
  boost::asio::awaitable<std::optional<Failure>> markLanded(Job& job, std::vector<std::string> names);
  // Every name linked: the success is durable before this returns, so that a crash from here
  // on still reports it. Its failure (the store's) otherwise; the job then must fail.
  boost::asio::awaitable<std::optional<Failure>> markLinked(Job& job, const std::vector<std::string>& names);
  // The job's end, offered to status queries: a success already marked linked, or a failure
  // (stored first).
  void finish(Job& job, std::vector<std::string> names);
  boost::asio::awaitable<void> finish(Job& job, Failure failure);
  // Its copy is ended too (or owed): the job's seat among the MAX_JOBS is free again.
  void leave(Job& job);

  // The job's copy could not be stopped (the daemon away, the link cut): the stop is owed,
  // recorded in the store, and tried again with a growing pause on `executor` until the
  // daemon says the copy is stopped or gone; one warning when the debt begins, one when it
  // is paid. payOwedStops does the same, after recover(), for the stops a gone process owed.
  void oweStop(std::shared_ptr<lxd::Server> server, boost::asio::any_io_executor executor, const Job& job);
  void payOwedStops(std::shared_ptr<lxd::Server> server, boost::asio::any_io_executor executor);

  // The status query: a failure or a success is handed to one query; the job stays, reading
  // as running to others, until answered() says whether that answer was written.
  JobStatus collect(const std::string& id);
  // After the answer to the query that collected `id`: written, the job leaves (its row
  // too); not, its outcome is there to collect again.
  void answered(const std::string& id, bool written);

  enum class Cancel { asked, ended, unknown };
  // Asks a job to end: asked (also when it was asked before), ended when its steps are
  // over or its names are on their way (its outcome stays to collect), unknown when no such
  // job is held.
  Cancel cancel(const std::string& id);
  // The ids of all jobs held, in no fixed order.
  std::vector<std::string> ids();
  // One sweep as if the monotonic clock read `now`.
  void sweep(std::chrono::steady_clock::time_point now);
  // Sweeps at once, then every two hours on `executor`, for as long as the registry lives:
  // a service restarted more often than that still sweeps.
  void startSweeping(boost::asio::any_io_executor executor);

 private:
  // An admission dropped before its job was entered.
  void abandon(Admission& admission) override;
  struct Entry {
    std::shared_ptr<Job> job;
    std::optional<Outcome::Look> answering;  // taken by a query whose answer is on its way
  };
  void add(std::shared_ptr<Job> job);
  // Adds the job and starts it; false (and out again) when the starter refuses.
  bool addAndStart(std::shared_ptr<Job> job, const PipelineStarter& startPipeline);
  // Removes the entry (and, with a store, its row without waiting); a miss is logged.
  void forget(const std::string& id);
  void withdraw(const std::string& id);
  void releaseSeat();
  // Takes back a job the store held at start-up, with its outcome and its age.
  void restore(const store::StoredJob& stored);

  // Starts the retries of one owed stop.
  void retryStop(std::shared_ptr<lxd::Server> server, boost::asio::any_io_executor executor, store::OwedStop owed,
                 logging::Entry log);
  // The debt is paid: its row goes, and its warning line is written.
  void paid(const store::OwedStop& owed, const logging::Entry& log);

  logging::Entry serviceLog_;
  std::unique_ptr<store::JobStore> store_;
  std::vector<store::OwedStop> owedAtStart_;  // what a gone process owed, for payOwedStops
  std::size_t maxJobs_ = 0;
  std::atomic<std::size_t> inFlight_{0};  // seats taken by admitted jobs not yet ended
  std::mutex mutex_;  // guards jobs_ only; never held while looking at a job's outcome
  std::unordered_map<std::string, Entry> jobs_;
};

}  // namespace skiff::jobs
