/*
 * Builds a job's fixed data, deriving its copy's name and log context.
 */
#include "jobs/job.hpp"

#include "base/wire_texts.hpp"

namespace skiff::jobs {

// Members are set in declaration order, so copyName and log can read the members id and request;
// the parameters are moved from by then.
Job::Job(std::string id_, JobRequest request_, boost::json::object sourceRecord_, logging::Entry requestLog,
         std::chrono::steady_clock::time_point createdAt_)
    : id(std::move(id_)),
      request(std::move(request_)),
      copyName(wire::copyName(request.name, id)),
      createdAt(createdAt_),
      sourceRecord(std::move(sourceRecord_)),
      log(requestLog.with({{"container", request.name}, {"copy", copyName}})) {}

}  // namespace skiff::jobs
