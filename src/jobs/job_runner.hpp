#pragma once
// Runs the jobs' pipelines, and stops them all for an orderly shutdown.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "jobs/job.hpp"
#include "jobs/pipeline.hpp"

namespace skiff::jobs {

class JobRunner {
 public:
  // Every pipeline runs on `executor`, which one thread runs; `ctx` outlives the runner.
  JobRunner(boost::asio::any_io_executor executor, const PipelineContext& ctx) : executor_(executor), ctx_(ctx) {}
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts the job's pipeline in a task of its own; callable from any thread. Once
  // stopping, a job is cancelled as soon as it starts.
  void start(std::shared_ptr<Job> job);
  PipelineStarter starter() {
    return [this](std::shared_ptr<Job> job) { start(std::move(job)); };
  }

  // Cancels every running job (each fails, removes its files and stops its copy) and
  // waits until all have ended or `limit` has passed; gives how many were running. Runs on
  // the runner's executor.
  boost::asio::awaitable<std::size_t> stopAll(std::chrono::steady_clock::duration limit);

 private:
  struct Running {
    std::shared_ptr<Job> job;
    boost::asio::cancellation_signal cancel;
  };
  static boost::asio::awaitable<void> track(JobRunner* self, std::shared_ptr<Job> job);

  boost::asio::any_io_executor executor_;
  const PipelineContext& ctx_;
  // Touched only on executor_.
  std::list<Running> running_;
  bool stopping_ = false;
  boost::asio::steady_timer* drained_ = nullptr;  // woken when the last job ends while stopping
};

}  // namespace skiff::jobs
