#include "jobs/submission.hpp"
#include "base/wire_texts.hpp"

#include <memory>
#include <utility>

namespace skiff::jobs {

using boost::asio::awaitable;

bool registerJob(std::shared_ptr<Job> job, Registry& registry, const PipelineStarter& startPipeline) {
  job->log.debug(wire::adding);
  registry.add(job);
  job->log.debug(wire::starting);
  // The starter decides, atomically against the shutdown, whether the job is taken at all.
  if (startPipeline(job)) return true;
  registry.withdraw(job->id);
  return false;
}

awaitable<Submission> submitJob(std::string_view body, std::string id, logging::Entry requestLog,
                                const Intake& intake) {
  auto asked = decodeJobRequest(body);
  if (!asked) {
    requestLog.error("", {{"error", asked.failure()}});
    co_return Submission{Submission::Result::undecodable, asked.failure().text};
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
  if (!registerJob(std::move(job), intake.registry, intake.startPipeline))
    co_return Submission{Submission::Result::shuttingDown, wire::shuttingDownRefusal};
  bump(intake.metrics.accepted);
  co_return Submission{Submission::Result::accepted, {}};
}

}  // namespace skiff::jobs
