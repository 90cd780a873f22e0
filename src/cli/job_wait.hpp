#pragma once
// Waiting for a job's outcome by polling GET /backup with its id, as the service wants.

#include <chrono>
#include <functional>
#include <string>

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
};

// The state in one answer of GET /backup; a failure for an answer the service never gives.
Result<JobState> jobStateOf(const Answer& answer);

// Collects one answer of GET /backup for the job.
Result<JobState> queryJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout);

// Polls until the job is no longer running; `progress` is told the time waited before each
// pause. `unknown` then means the job was lost (the service restarted, or someone else
// collected its outcome). A failure when the service gave no answer for `timeout`, or one it
// never gives. A cancelled wait throws (operation_aborted) and asks nothing more: a GET
// after an interruption could collect the outcome that nobody would then see.
boost::asio::awaitable<Result<JobState>> waitForJob(ServiceUrl service, std::string id, std::chrono::seconds timeout,
                                                    std::function<void(std::chrono::seconds waited)> progress);

}  // namespace skiff::cli
