#pragma once
// Waiting for a job's outcome by polling GET /backup with its id, as the service wants.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http_api.hpp"
#include "base/result.hpp"
#include "cli/service_call.hpp"

namespace skiff::cli {

// What a job's state query answered.
struct JobState {
  using Kind = api::JobState;
  Kind kind;
  std::string failure;  // the job's failure text, for `failed`
  // For `finished`: the names the job landed, when the service told them (it does when
  // asked, as every query here asks; an older service answers without them).
  std::optional<std::vector<std::string>> files;
};

// The state in one answer of GET /backup; a failure for an answer the service never gives.
Result<JobState> jobStateOf(const Answer& answer);

// The GET /backup that collects the job's outcome, asking for the names it landed.
Call jobQuery(const std::string& id);

// Collects one answer of GET /backup for the job.
Result<JobState> queryJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout);

// Polls until the job is no longer running; `progress` is told the time waited before each
// pause. `unknown` then means the job was lost (the service restarted without keeping it, or
// someone else collected its outcome). While the service gives no answer (refused, reset,
// no answer within `timeout`) or says it is shutting down (503), the polls go on, pausing
// as usual, for up to `retryFor` since its last answer: a service that restarts then tells
// the job's real outcome. A failure once that has passed, or for an answer it never gives. A cancelled wait throws (operation_aborted) and asks nothing more: a GET
// after an interruption could collect the outcome that nobody would then see.
boost::asio::awaitable<Result<JobState>> waitForJob(ServiceUrl service, std::string id, std::chrono::seconds timeout,
                                                    std::chrono::seconds retryFor,
                                                    std::function<void(std::chrono::seconds waited)> progress);

}  // namespace skiff::cli
