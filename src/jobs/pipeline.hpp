#pragma once
// The body of one backup job: copy, start, run the command, pull the listed files, stop.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/backup_command.hpp"
#include "jobs/container_locks.hpp"
#include "jobs/persistent_operations.hpp"
#include "lxd/client.hpp"

namespace skiff::jobs {

// What every pipeline reads and nothing changes after start-up.
struct PipelineContext {
  const lxd::Client& client;
  std::string destination;  // FILE_DESTINATION as read
  // Copies of one source container take turns (see ContainerLocks); shared by every copy
  // of this context.
  std::shared_ptr<ContainerLocks> copyLocks = std::make_shared<ContainerLocks>();
};

// Runs the job to its end; the outcome goes to the job's status stream through Error.
// Never throws: an unexpected exception fails the job.
boost::asio::awaitable<void> process(BackupCommand job, const PipelineContext& ctx);

// The job's last step. A failure is logged with `message` and offered on the status
// stream; then the copy is stopped unless `stopCopy` is false (no copy was made); on
// success the stream is ended once the stop has been tried.
boost::asio::awaitable<void> Error(BackupCommand job, const PipelineContext& ctx, std::optional<Failure> failure,
                                   std::string message, bool stopCopy = true);

// Starts `process` for each registered job in a task of its own on `executor`. `ctx` is
// read when each job starts, so it must outlive every job.
PersistentOperations::Starter pipelineStarter(boost::asio::any_io_executor executor, const PipelineContext& ctx);

}  // namespace skiff::jobs
