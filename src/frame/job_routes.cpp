#include "frame/job_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "base/http_api.hpp"
#include "base/wire_texts.hpp"
#include "frame/accept_header.hpp"

namespace skiff::frame {
namespace {

int httpStatus(jobs::Submission::Result result) {
  switch (result) {
    case jobs::Submission::Result::accepted: return api::jobAccepted;
    case jobs::Submission::Result::undecodable: return api::jobNotDecodable;
    case jobs::Submission::Result::noName: return api::jobWithoutName;
    case jobs::Submission::Result::unknownContainer: return api::noSuchContainer;
    case jobs::Submission::Result::daemonUnavailable: return api::daemonUnavailable;
    case jobs::Submission::Result::shuttingDown: return api::shuttingDown;
    case jobs::Submission::Result::notStored: return api::jobNotStored;
    case jobs::Submission::Result::tooManyJobs: return api::tooManyJobs;
  }
  return api::jobNotDecodable;
}

api::JobState apiState(const jobs::JobStatus& status) {
  if (!status.known) return api::JobState::unknown;
  switch (status.state) {
    case jobs::JobState::running: return api::JobState::running;
    case jobs::JobState::failed: return api::JobState::failed;
    case jobs::JobState::finished: return api::JobState::finished;
  }
  return api::JobState::failed;
}

int httpStatus(const jobs::JobStatus& status) { return api::statusOf(apiState(status)); }

// A failure's text as the body: the text and one line feed.
void writeFailure(ResponseWriter& w, int status, const std::string& text) {
  w.writeStatus(status);
  w.write(wire::failureBody(text));
}

// The job id a GET or DELETE names; answers the request itself when there is none.
std::optional<std::string> jobIdOf(const Request& req) {
  std::optional<std::string> id = req.r.header(api::requestIdHeader);
  if (!id || id->empty()) {
    req.w.writeStatus(api::jobIdMissing);
    return std::nullopt;
  }
  return id;
}

// Whether the caller asked for the names a finished job landed.
bool wantsLandedNames(const Request& req) {
  std::optional<std::string> accept = req.r.header(api::acceptHeader);
  return accept && acceptsExactly(*accept, api::landedNamesType);
}

}  // namespace

std::string landedNamesJson(const std::vector<std::string>& files) {
  // One pass, without a JSON tree beside the names: a job lands up to 200 000 of them.
  std::size_t size = 16;
  for (auto& name : files) size += name.size() + 3;
  std::string body;
  body.reserve(size);
  body += "{\"";
  body += api::landedNamesMember;
  body += "\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) body += ',';
    body += boost::json::serialize(boost::json::string_view(files[i]));
  }
  body += "]}";
  return body;
}

boost::asio::awaitable<void> submitJob(const Service& service, const Request& req) {
  // The server has already read the body, up to its bound. A body that could not be read
  // whole is refused: half a job must never run.
  if (req.r.bodyError) {
    logging::Entry(service.log).warning("", {{"bytes", req.r.body.size()}, {"error", *req.r.bodyError}});
    req.w.writeStatus(api::bodyUnreadable);
    co_return;
  }
  jobs::Submission submitted = co_await jobs::submitJob(req.r.body, req.ID, req.log, service.intake);
  int status = httpStatus(submitted.result);
  // A client keeping its connection would only send more jobs that are refused.
  if (submitted.result == jobs::Submission::Result::shuttingDown) req.w.closeConnection = true;
  if (submitted.text.empty())
    req.w.writeStatus(status);
  else
    writeFailure(req.w, status, submitted.text);
}

boost::asio::awaitable<void> queryJob(const Service& service, const Request& req) {
  std::optional<std::string> id = jobIdOf(req);
  if (!id) co_return;
  // An outcome is told once: a client that has closed its connection (say, its wait timed
  // out while this request sat in the backlog) would take it with it, and the caller's next
  // query would find the job unknown. It stays for that query.
  if (req.r.clientGone && req.r.clientGone()) {
    req.log.info(wire::queryAbandoned, {{"job", *id}});
    req.w.unanswered = true;
    co_return;
  }
  // Read before collecting: a success is told once, with its names or without.
  bool names = wantsLandedNames(req);
  jobs::JobStatus status = service.intake.registry.collect(*id);
  // A collected outcome leaves (the store too) only once its answer is written: a client
  // gone, a write that fails or a crash first leaves it for the caller's next query.
  bool collected = status.known && status.state != jobs::JobState::running;
  if (collected) {
    jobs::Registry* registry = &service.intake.registry;
    req.w.delivered = [registry, id = *id](bool written) { registry->answered(id, written); };
  }
  if (status.known && status.state == jobs::JobState::finished && names) {
    req.w.setHeader(api::contentTypeHeader, api::landedNamesType);
    req.w.writeStatus(httpStatus(status));
    req.w.write(landedNamesJson(status.files));
    co_return;
  }
  if (!status.failure) {
    req.w.writeStatus(httpStatus(status));
    co_return;
  }
  req.log.error("", {{"error", *status.failure}});
  writeFailure(req.w, httpStatus(status), status.failure->text);
}

void cancelJob(const Service& service, const Request& req) {
  std::optional<std::string> id = jobIdOf(req);
  if (!id) return;
  req.log.info(wire::cancelRequested, {{"job", *id}});
  switch (service.intake.registry.cancel(*id)) {
    case jobs::Registry::Cancel::asked:
      req.w.writeStatus(api::jobCancelAccepted);
      return;
    case jobs::Registry::Cancel::ended:
      writeFailure(req.w, api::jobAlreadyEnded, wire::jobAlreadyEnded);
      return;
    case jobs::Registry::Cancel::unknown:
      req.w.writeStatus(api::cancelUnknownJob);
      return;
  }
}

void listJobs(const Service& service, const Request& req) {
  std::string body = jobListJson(service.intake.registry.ids());
  req.w.writeStatus(api::jobsListed);
  req.w.write(body);
}

std::string jobListJson(const std::vector<std::string>& ids) {
  boost::json::array array;
  array.reserve(ids.size());
  for (auto& id : ids) array.emplace_back(id);
  return boost::json::serialize(array);
}

}  // namespace skiff::frame
