#pragma once
// The job routes of the HTTP API, and the one place where job outcomes become HTTP statuses.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/request.hpp"
#include "frame/status_counts.hpp"
#include "jobs/submission.hpp"
#include "logging/logger.hpp"

namespace skiff::frame {

// What the handler reads and counts into; set up once at start-up.
struct Service {
  jobs::Intake intake;
  logging::Logger& log;
  HttpStatusCounts& statusCounts;  // the main listener's answers
};

// POST /backup.
boost::asio::awaitable<void> submitJob(const Service& service, const Request& req);
// GET /backup with the job id in "Request-Id".
boost::asio::awaitable<void> queryJob(const Service& service, const Request& req);
// DELETE /backup with the job id in "Request-Id": cancel the job.
void cancelJob(const Service& service, const Request& req);
// GET /backup/list.
void listJobs(const Service& service, const Request& req);

// The body of a finished job's 200 for a caller who asked for its landed names:
// {"files":[...]}, compact, the names in the order given.
std::string landedNamesJson(const std::vector<std::string>& files);

// The job list's body: a compact JSON array of the ids, "[]" when there are none.
std::string jobListJson(const std::vector<std::string>& ids);

}  // namespace skiff::frame
