#pragma once
// The job registry: every job the service still remembers, by job id, with its status.
// One lock over one map; a job is visible from the moment it is added.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "jobs/job.hpp"
#include "logging/entry.hpp"

namespace skiff::jobs {

// What the status query tells about one job id.
struct JobStatus {
  enum class State { unknown, running, failed, finished };
  State state;
  std::optional<Failure> failure;  // with failed
  std::vector<std::string> files;  // with finished: the base names the job landed
};

class Registry {
 public:
  // A job whose outcome nobody collects is forgotten at the first sweep after it is this
  // old; a job still running stays.
  static constexpr std::chrono::hours maxAge{2};
  static constexpr std::chrono::seconds sweepEvery{7200};

  // `serviceLogger` takes the lines that name no job.
  explicit Registry(logging::Logger& serviceLogger) : serviceLog_(serviceLogger) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the job under its id; a status query finds it as soon as this returns.
  void add(std::shared_ptr<Job> job);
  // The status query: a failure or a success is answered once, and the job then leaves.
  JobStatus collect(const std::string& id);
  // Removes one job; a miss is logged (two removals of one job met).
  void remove(const std::string& id);
  // Takes back a job that was never accepted (the service was shutting down); no line.
  void withdraw(const std::string& id);

  enum class Cancel { asked, ended, unknown };
  // Asks a job to end: asked (also when it was asked before), ended when its steps are
  // over (its outcome stays to collect), unknown when no such job is held.
  Cancel cancel(const std::string& id);
  // The ids of all jobs held, in no fixed order.
  std::vector<std::string> ids();
  // One sweep as if the monotonic clock read `now`.
  void sweep(std::chrono::steady_clock::time_point now);

  // Sweeps every two hours on `executor`, for as long as the registry lives.
  void startSweeping(boost::asio::any_io_executor executor);

 private:
  logging::Entry serviceLog_;
  std::mutex mutex_;  // guards jobs_ only; never held while looking at a job's outcome
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace skiff::jobs
