#include "jobs/submission.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "logging/entry.hpp"

namespace skiff::jobs {
namespace {

using boost::asio::awaitable;

// The front end has already read the body, up to its bound. A body that could not be
// read whole is refused: half a job must never run.
const std::string* getBodyFromReq(const frame::Request& req, logging::Logger& serviceLogger) {
  if (!req.r.bodyError) return &req.r.body;
  logging::Entry(serviceLogger).warning("", {{"bytes", req.r.body.size()}, {"error", *req.r.bodyError}});
  req.w.writeStatus(400);
  return nullptr;
}

// The intake: checks the named container, names the copy, registers the job.
awaitable<void> Handle(std::shared_ptr<BackupCommand> job, frame::Request req, const lxd::Client& client,
                       PersistentOperations& registry) {
  auto containers = co_await client.getContainers();
  if (!containers) {
    // The daemon may come back; this request fails, the service keeps serving.
    req.log.error("error getting containers", {{"error", containers.failure()}});
    req.w.writeStatus(503);
    req.w.write(containers.failure().text + "\n");
    co_return;
  }
  if (job->Name.empty()) {
    req.log.debug("request given but no name present");
    req.w.writeStatus(400);
    co_return;
  }
  auto found = containers->find(job->Name);
  if (found == containers->end()) {
    req.w.writeStatus(404);
    co_return;
  }
  job->dstCt = std::move(found->second);
  job->destName = job->Name + "-backup-" + job->id;
  job->log = req.log.with({{"container", job->Name}, {"copy", job->destName}});
  job->log.debug("");
  co_await registry.Add(job);
  req.w.writeStatus(202);
}

}  // namespace

awaitable<void> submit(frame::Request req, const lxd::Client& client, PersistentOperations& registry,
                       logging::Logger& serviceLogger) {
  const std::string* body = getBodyFromReq(req, serviceLogger);
  if (!body) co_return;

  auto job = std::make_shared<BackupCommand>();
  if (auto decoded = decodeBackupCommand(*body, *job); !decoded) {
    req.log.error("", {{"error", decoded.failure()}});
    req.w.writeStatus(500);
    req.w.write(decoded.failure().text + "\n");
    co_return;
  }
  job->id = req.ID;
  job->timestamp = std::chrono::system_clock::now();
  co_await Handle(std::move(job), std::move(req), client, registry);
}

}  // namespace skiff::jobs
