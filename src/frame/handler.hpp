#pragma once
// The one HTTP handler behind the router: gives every request an id and a log context,
// then routes it to the status query, the job list or the job submission.

#include <boost/asio/awaitable.hpp>

#include "frame/job_routes.hpp"
#include "frame/request.hpp"

namespace skiff::frame {

// `w` and `r` belong to the caller, which keeps them until the coroutine has ended.
boost::asio::awaitable<void> handleRequest(const Service& service, ResponseWriter& w, const IncomingRequest& r);

}  // namespace skiff::frame
