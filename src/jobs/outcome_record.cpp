/*
 * Both functions wait for the store's answer before touching job.outcome, and a null store skips
 * that wait; they differ in what a failed write does.
 */
#include "jobs/outcome_record.hpp"

#include "base/wire_texts.hpp"

namespace skiff::jobs {

boost::asio::awaitable<void> recordFailure(Job& job, JobStore* store, Failure failure) {
  if (store) {
    if (auto fault = co_await store->recordFailure(job.id, failure.text))
      job.log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
  }
  // Reached after a failed write too: that fault is only logged.
  job.outcome.reportFailure(std::move(failure));
}

boost::asio::awaitable<void> recordSuccess(Job& job, JobStore* store, std::vector<std::string> files) {
  if (store) {
    // Passes a copy of files, since the report below still needs them.
    if (auto fault = co_await store->recordSuccess(job.id, files)) {
      job.log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
      job.outcome.reportFailure(fail(wire::outcomeNotStored(*fault)));
      co_return;
    }
  }
  job.outcome.reportSuccess(std::move(files));
}

}  // namespace skiff::jobs
