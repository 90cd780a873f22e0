#include "jobs/submission.hpp"
#include "base/wire_texts.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::jobs {

using boost::asio::awaitable;

namespace {

namespace asio = boost::asio;

// The store's insert of a job, under way while the daemon is asked for its containers: the
// POST then waits for the slower of the two, not for both in turn. The insert runs as a task
// of its own and hands its result over a channel, so the POST may end first (a refused job),
// and either may run on any of the service's threads.
class EarlyInsert {
 public:
  EarlyInsert(asio::any_io_executor executor, JobStore& store, StoredJob job)
      : channel_(std::make_shared<Channel>(executor, 1)) {
    asio::co_spawn(executor, run(&store, std::move(job), channel_), asio::detached);
  }
  // Once the insert is durable: nothing, or why it failed.
  awaitable<JobStore::Done> result() {
    auto [ec, done] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return JobStore::Done(ec.message());
    co_return done;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, JobStore::Done)>;
  static awaitable<void> run(JobStore* store, StoredJob job, std::shared_ptr<Channel> channel) {
    JobStore::Done done = co_await store->insert(std::move(job));
    // Room for one: never waits.
    channel->try_send(boost::system::error_code{}, std::move(done));
  }
  std::shared_ptr<Channel> channel_;
};

}  // namespace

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

  // With a store, the job goes on disk while the daemon is asked: after a crash it is either
  // known or never was, and no copy exists without it. A job then refused leaves the store
  // again (queued behind its insert); one that a crash catches in between ends "interrupted"
  // at the next start, never with a copy.
  JobStore* store = intake.registry.store();
  std::optional<EarlyInsert> inserting;
  if (store && !asked->name.empty()) {
    StoredJob stored{.id = id,
                     .container = asked->name,
                     .copyName = wire::copyName(asked->name, id),
                     .ephemeral = asked->ephemeral,
                     .createdUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
    inserting.emplace(co_await asio::this_coro::executor, *store, std::move(stored));
  }
  auto refused = [&] {
    if (inserting) store->removeLater(id);
  };

  // The listing comes first, for every job, before the job is looked at.
  auto containers = co_await intake.server.getContainers();
  if (!containers) {
    // The daemon may come back; this request fails, the service keeps serving.
    requestLog.error(wire::listingFailed, {{"error", containers.failure()}});
    refused();
    co_return Submission{Submission::Result::daemonUnavailable, containers.failure().text};
  }
  if (asked->name.empty()) {
    requestLog.debug(wire::noName);
    co_return Submission{Submission::Result::noName, {}};
  }
  auto found = containers->find(asked->name);
  if (found == containers->end()) {
    refused();
    co_return Submission{Submission::Result::unknownContainer, {}};
  }

  auto job = std::make_shared<Job>(std::move(id), std::move(asked.value()), std::move(found->second), requestLog);
  job->log.debug("");
  // The job is on disk before anything of it runs or is answered.
  if (inserting) {
    if (auto fault = co_await inserting->result()) {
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
