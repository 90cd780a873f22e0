#pragma once
// One HTTP exchange with the Skiff service: a fresh connection per request, bounded in time,
// so a dead or stuck service ends the command instead of hanging a cron job.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "cli/service_url.hpp"

namespace skiff::cli {

struct Answer {
  int status = 0;
  std::string requestId;  // the Request-Id header: the job id of an accepted POST
  std::string body;
};

struct Call {
  std::string method;
  std::string path;  // below the URL's base path, e.g. "/backup"
  std::string body;  // sent as JSON when not empty
  std::optional<std::string> requestId;
  // The Accept header, when set: one of the API's own types. (A pointer, not a string: with
  // a fifth string member g++ 12 freed garbage when a coroutine took the Call by value.)
  const char* accept = nullptr;
};

// The service's answer, whatever its status; a failure when no answer came within `timeout`
// (connecting gets the whole bound, then the request and its answer together), its text for the user.
Result<Answer> callService(const ServiceUrl& service, const Call& call, std::chrono::seconds timeout);
// The same exchange on the caller's executor, for a command that also waits on signals.
boost::asio::awaitable<Result<Answer>> askService(ServiceUrl service, Call call, std::chrono::seconds timeout);

}  // namespace skiff::cli
