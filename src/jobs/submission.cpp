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
  // With a store, the job is on disk before anything of it runs or is answered: after a
  // crash it is either known or never was, and no copy exists without it.
  JobStore* store = intake.registry.store();
  if (store) {
    StoredJob stored{.id = job->id,
                     .container = job->request.name,
                     .copyName = job->copyName,
                     .ephemeral = job->request.ephemeral,
                     .createdUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
    if (auto fault = co_await store->insert(std::move(stored))) {
      job->log.error(wire::storeWriteFailed, {{"error", fail(*fault)}});
      co_return Submission{Submission::Result::notStored, wire::jobNotStored(*fault)};
    }
  }
  std::string jobId = job->id;
  if (!registerJob(std::move(job), intake.registry, intake.startPipeline)) {
    if (store) co_await store->remove(std::move(jobId));
    co_return Submission{Submission::Result::shuttingDown, wire::shuttingDownRefusal};
  }
  bump(intake.metrics.accepted);
  co_return Submission{Submission::Result::accepted, {}};
}

}  // namespace skiff::jobs
