#pragma once
// A job's outcome as its caller may see it: with a store, only once the store holds it.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/job.hpp"
#include "jobs/job_store.hpp"

namespace skiff::jobs {

// Writes the failure to `store` (when there is one), then offers it to status queries.
boost::asio::awaitable<void> recordFailure(Job& job, JobStore* store, Failure failure);
// The same for success with the landed names. A success the store could not take is offered
// as a failure naming why: a restart would otherwise lose it unseen.
boost::asio::awaitable<void> recordSuccess(Job& job, JobStore* store, std::vector<std::string> files);

}  // namespace skiff::jobs
