#pragma once
// Runs the jobs' pipelines, and stops them all for an orderly shutdown.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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

  // Starts the job's pipeline in a task of its own; callable from any thread. Once the
  // runner is stopping it starts nothing and gives false. Taking a job in and stopAll's
  // look at the jobs hold one lock: no job can start unseen by the shutdown.
  bool start(std::shared_ptr<Job> job);
  PipelineStarter starter() {
    return [this](std::shared_ptr<Job> job) { return start(std::move(job)); };
  }

  // Refuses new jobs, asks every job started (running or not yet begun) to stop (each
  // fails, removes its files and stops its copy) and waits until all have ended or
  // `limit` has passed; a job still there then is logged with its copy's name. Gives how
  // many jobs were asked. Runs on the runner's executor.
  boost::asio::awaitable<std::size_t> stopAll(std::chrono::steady_clock::duration limit);

 private:
  static boost::asio::awaitable<void> track(JobRunner* self, std::shared_ptr<Job> job,
                                            std::list<std::shared_ptr<Job>>::iterator entry);

  boost::asio::any_io_executor executor_;
  const PipelineContext& ctx_;
  std::mutex mutex_;  // guards live_ and stopping_
  std::list<std::shared_ptr<Job>> live_;  // started and not yet ended
  bool stopping_ = false;
  boost::asio::steady_timer* drained_ = nullptr;  // on executor_ only: woken when the last job ends while stopping
};

}  // namespace skiff::jobs
