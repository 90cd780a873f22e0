#pragma once
// The body of one backup job: copy, start, run the command, pull the listed files, stop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "files/disk_pool.hpp"
#include "files/pull.hpp"
#include "jobs/container_locks.hpp"
#include "jobs/job.hpp"
#include "jobs/metrics.hpp"
#include "jobs/registry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

// What every pipeline reads: built whole at start-up, before the first job, and never
// changed after.
struct PipelineContext {
  std::shared_ptr<lxd::Server> server;  // the daemon whose containers the jobs copy
  lxd::CopyArgs copyArgs;               // how that daemon copies; each job names its copy
  std::string destination;              // FILE_DESTINATION as read
  bool manifest = false;                // MANIFEST=1: each pull also lands a sha256sum manifest
  files::PullMethod pullMethod = files::PullMethod::automatic;  // PULL_METHOD
  JobMetrics& metrics;
  files::DiskPool& disk;                // the blocking disk work of every pipeline
  // Copies of one source container take turns (see ContainerLocks).
  std::shared_ptr<ContainerLocks> copyTurns = std::make_shared<ContainerLocks>();
  // JOB_TIMEOUT: each job ends this long after its acceptance; the text as the setting gave it.
  std::chrono::nanoseconds jobTimeout = std::chrono::hours(12);
  std::string jobTimeoutText = "12h";
  // The registry, which records each job's life (in its store, with STATE_DIRECTORY) and
  // offers its outcome.
  Registry& registry;
};

// Runs the job to its end and reports its outcome; a copy it made is stopped on every way
// out. A stop asked of the job (job->stop: a cancel, the service's shutdown) or its
// deadline ends the job's steps where they stand and fails it, also before they began.
// Never throws: an unexpected exception fails the job.
boost::asio::awaitable<void> runJob(std::shared_ptr<Job> job, const PipelineContext& ctx);

}  // namespace skiff::jobs
