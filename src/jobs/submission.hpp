#pragma once
// Taking a job in: decode its body, check its container, register it, start its pipeline.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "jobs/metrics.hpp"
#include "jobs/registry.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

// What the submission needs of the service; set up once at start-up.
struct Intake {
  lxd::Server& server;
  Registry& registry;
  PipelineStarter startPipeline;
  JobMetrics& metrics;
};

struct Submission {
  enum class Result {
    accepted,            // registered, its pipeline running
    undecodable,         // the body is no job; `text` is the decoder's
    noName,              // no "Name"
    unknownContainer,    // no container of that name
    daemonUnavailable,   // the daemon could not list its containers; `text` is why
    shuttingDown,        // the service takes no more jobs
    tooManyJobs,         // MAX_JOBS jobs are in flight; `text` says so
    notStored,           // the job store could not record it; `text` is why
  };
  Result result;
  std::string text;
};

// Decodes `body` as a job with id `id` and takes it in. `requestLog` is the request's log
// context, from which the job's own is derived.
boost::asio::awaitable<Submission> submitJob(std::string_view body, std::string id, logging::Entry requestLog,
                                             const Intake& intake);

}  // namespace skiff::jobs
