#include "frame/handler.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "frame/request_id.hpp"
#include "jobs/submission.hpp"

namespace skiff::frame {
namespace {

void statusQuery(const Service& service, const Request& req) {
  std::optional<std::string> id = req.r.header("Request-Id");
  if (!id || id->empty()) {
    req.w.writeStatus(400);
    return;
  }
  jobs::PersistentOperations::Status status = service.registry.Get(*id);
  req.w.writeStatus(status.code);
  if (status.failure) {
    req.log.error("", {{"error", *status.failure}});
    req.w.write(status.failure->text + "\n");
  }
}

void listJobs(const Service& service, const Request& req) {
  std::string body = jobListJson(service.registry.Keys());
  req.w.writeStatus(200);
  req.w.write(body);
}

}  // namespace

std::string jobListJson(const std::vector<std::string>& ids) {
  boost::json::array array;
  array.reserve(ids.size());
  for (auto& id : ids) array.emplace_back(id);
  return boost::json::serialize(array);
}

boost::asio::awaitable<void> handleRequest(Service service, ResponseWriter& w, const IncomingRequest& r) {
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
    if (r.method == "GET") {
      statusQuery(service, req);
    } else if (r.method == "POST") {
      co_await jobs::submit(req, service.client, service.registry, service.log);
    } else {
      w.writeStatus(404);
    }
  } else if (r.path == "/backup/list") {
    if (r.method == "GET")
      listJobs(service, req);
    else
      w.writeStatus(400);
  } else {
    w.writeStatus(404);
  }
}

}  // namespace skiff::frame
