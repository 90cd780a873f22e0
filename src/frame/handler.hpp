#pragma once
// The one HTTP handler behind the router: gives every request an id and a log context,
// then routes it to the status query, the job list or the job submission.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/request.hpp"
#include "jobs/persistent_operations.hpp"
#include "logging/logger.hpp"
#include "lxd/client.hpp"

namespace skiff::frame {

// The process-wide state the handler reads; set up once at start-up.
struct Service {
  const lxd::Client& client;
  jobs::PersistentOperations& registry;
  logging::Logger& log;
};

// The job list's body: a compact JSON array of the ids, "[]" when there are none.
std::string jobListJson(const std::vector<std::string>& ids);

// `w` and `r` belong to the caller, which keeps them until the coroutine has ended.
boost::asio::awaitable<void> handleRequest(Service service, ResponseWriter& w, const IncomingRequest& r);

}  // namespace skiff::frame
