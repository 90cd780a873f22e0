#pragma once
// Cancelling a job with DELETE /backup and its id: for `skiff cancel`, and for `skiff
// backup` when a signal interrupts it.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "cli/service_call.hpp"

namespace skiff::cli {

struct CancelAnswer {
  enum class Kind { accepted, ended, unknown };
  Kind kind;
  std::string reason;  // why nothing was cancelled: the service's text, or ours for an unknown job
};

// What one answer of DELETE /backup says; a failure for an answer the service never gives.
Result<CancelAnswer> cancelAnswerOf(const std::string& id, const Answer& answer);

Result<CancelAnswer> cancelJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout);
boost::asio::awaitable<Result<CancelAnswer>> askCancel(ServiceUrl service, std::string id, std::chrono::seconds timeout);

}  // namespace skiff::cli
