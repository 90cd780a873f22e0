/*
 * Gives each request a fresh id, then picks the route by exact path and method. Submitting and
 * querying are awaited, while cancelling and listing finish within the call, so the status is
 * final when it is counted at the end.
 */
#include "frame/handler.hpp"

#include "base/http_api.hpp"
#include "frame/request_id.hpp"

namespace skiff::frame {

boost::asio::awaitable<void> handleRequest(const Service& service, ResponseWriter& w, const IncomingRequest& r) {
  std::string id = genID();
  logging::Entry log = logging::Entry(service.log).with({
      {"reqID", id},
      {"url", r.path},
      {"method", r.method},
      {"ip", r.peer},
  });
  Request req{id, w, r, log};
  // Set before routing, so refusals carry it too. A POST's job is submitted under this id.
  w.setHeader(api::requestIdHeader, id);
  log.info("");

  // Exact comparisons, with case: "/backup/" and "get" are not served.
  if (r.path == api::jobPath) {
    if (r.method == api::get)
      co_await queryJob(service, req);
    else if (r.method == api::post)
      co_await submitJob(service, req);
    else if (r.method == api::del)
      cancelJob(service, req);
    else
      w.writeStatus(api::notServed);
  } else if (r.path == api::jobListPath) {
    if (r.method == api::get)
      listJobs(service, req);
    else
      w.writeStatus(api::listMethodRefused);
  } else {
    w.writeStatus(api::notServed);
  }
  // A route that throws skips this count.
  service.statusCounts.count(w.status == 0 ? 200 : w.status);
}

}  // namespace skiff::frame
