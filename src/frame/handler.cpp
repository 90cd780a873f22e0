#include "frame/handler.hpp"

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
  w.setHeader("Request-Id", id);
  log.info("");

  // Exact comparisons, with case: "/backup/" and "get" are not served.
  if (r.path == "/backup") {
    if (r.method == "GET")
      queryJob(service, req);
    else if (r.method == "POST")
      co_await submitJob(service, req);
    else
      w.writeStatus(404);
  } else if (r.path == "/backup/list") {
    if (r.method == "GET")
      listJobs(service, req);
    else
      w.writeStatus(400);
  } else {
    w.writeStatus(404);
  }
  service.statusCounts.count(w.status == 0 ? 200 : w.status);
}

}  // namespace skiff::frame
