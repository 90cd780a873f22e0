#include "frame/handler.hpp"

#include "base/http_api.hpp"
#include "frame/request_id.hpp"

namespace skiff::frame {
namespace {

// The service as a POST sees it: a job is taken only while the server still waits for the
// request's answer. One whose connection was answered for it (the daemon or the store
// stalled past its limit) is refused at the last step, as at the shutdown's edge, so its
// caller's 503 stays true; the check and the answer run on the connection's thread.
Service submittingFor(const Service& service, const IncomingRequest& r) {
  Service guarded = service;
  guarded.intake.startPipeline = [start = service.intake.startPipeline, &r](std::shared_ptr<jobs::Job> job) {
    if (r.abandoned && r.abandoned()) return false;
    return start(std::move(job));
  };
  return guarded;
}

}  // namespace

boost::asio::awaitable<void> handleRequest(const Service& service, ResponseWriter& w, const IncomingRequest& r) {
  std::string id = genID();
  logging::Entry log = logging::Entry(service.log).with({
      {"reqID", id},
      {"url", r.path},
      {"method", r.method},
      {"ip", r.peer},
  });
  Request req{id, w, r, log};
  w.setHeader(api::requestIdHeader, id);
  log.info("");

  // Exact comparisons, with case: "/backup/" and "get" are not served.
  if (r.path == api::jobPath) {
    if (r.method == api::get) {
      co_await queryJob(service, req);
    } else if (r.method == api::post) {
      Service guarded = submittingFor(service, r);
      co_await submitJob(guarded, req);
    } else if (r.method == api::del) {
      cancelJob(service, req);
    } else {
      w.writeStatus(api::notServed);
    }
  } else if (r.path == api::jobListPath) {
    if (r.method == api::get)
      listJobs(service, req);
    else
      w.writeStatus(api::listMethodRefused);
  } else {
    w.writeStatus(api::notServed);
  }
  service.statusCounts.count(w.status == 0 ? 200 : w.status);
}

}  // namespace skiff::frame
