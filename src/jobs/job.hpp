#pragma once
// One backup job as the service holds it: shared by the registry, which answers for it,
// and the pipeline, which carries it out.

#include <atomic>
#include <chrono>
#include <string>

#include <boost/json/object.hpp>

#include "jobs/job_request.hpp"
#include "jobs/job_stop.hpp"
#include "jobs/outcome.hpp"
#include "logging/entry.hpp"

namespace skiff::jobs {

struct Job {
  Job(std::string id, JobRequest request, boost::json::object sourceRecord, logging::Entry requestLog,
      std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now());

  const std::string id;                      // the request id of the POST
  const JobRequest request;
  const std::string copyName;                // "<name>-backup-<id>"
  const std::chrono::steady_clock::time_point createdAt;
  const boost::json::object sourceRecord;    // the source container as the listing gave it
  const logging::Entry log;                  // the request's context plus "container" and "copy"
  Outcome outcome;
  StopRequest stop;                          // cancel, deadline, shutdown
  std::atomic<bool> seated{false};           // holds one of the MAX_JOBS seats until it ends
  std::atomic<bool> copyEnded{false};        // what it left on the daemon has been ended
  std::atomic<bool> recorded{false};         // its outcome is in the store (or there is none)
};

}  // namespace skiff::jobs
