#include "jobs/submission.hpp"
#include "base/wire_texts.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace skiff::jobs {

using boost::asio::awaitable;

awaitable<Submission> submitJob(std::string_view body, std::string id, logging::Entry requestLog,
                                const Intake& intake) {
  auto asked = decodeJobRequest(body);
  if (!asked) {
    requestLog.error("", {{"error", asked.failure()}});
    co_return Submission{Submission::Result::undecodable, asked.failure().text};
  }

  // The seat and, with a store, the row, while the daemon is asked. A job then refused drops
  // its admission, which takes both back.
  std::optional<Admission> admission;
  if (!asked->name.empty()) {
    auto taken = intake.registry.admit(co_await boost::asio::this_coro::executor, id, asked->name, asked->ephemeral);
    if (!taken) {
      requestLog.warning(wire::tooManyJobsLine, {{"max_jobs", intake.registry.maxJobs()}});
      co_return Submission{Submission::Result::tooManyJobs, wire::tooManyJobs(intake.registry.maxJobs())};
    }
    admission.emplace(std::move(*taken));
  }

  // The listing comes first, for every job, before the job is looked at.
  auto containers = co_await intake.server.getContainers();
  if (!containers) {
    // The daemon may come back; this request fails, the service keeps serving.
    requestLog.error(wire::listingFailed, {{"error", containers.failure()}});
    co_return Submission{Submission::Result::daemonUnavailable, containers.failure().text};
  }
  if (asked->name.empty()) {
    requestLog.debug(wire::noName);
    co_return Submission{Submission::Result::noName, {}};
  }
  auto found = containers->find(asked->name);
  if (found == containers->end()) co_return Submission{Submission::Result::unknownContainer, {}};

  auto job = std::make_shared<Job>(std::move(id), std::move(asked.value()), std::move(found->second), requestLog);
  job->log.debug("");
  // The job is on disk before anything of it runs or is answered.
  if (auto fault = co_await admission->stored()) {
    job->log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
    co_return Submission{Submission::Result::notStored, wire::jobNotStored(*fault)};
  }
  if (!co_await intake.registry.enter(std::move(job), std::move(*admission), intake.startPipeline))
    co_return Submission{Submission::Result::shuttingDown, wire::shuttingDownRefusal};
  bump(intake.metrics.accepted);
  co_return Submission{Submission::Result::accepted, {}};
}

}  // namespace skiff::jobs
