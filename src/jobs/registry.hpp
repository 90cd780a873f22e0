#pragma once
// The job registry: every job the service still remembers, by job id, with its status.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/backup_command.hpp"
#include "logging/logger.hpp"

namespace skiff::jobs {

class PersistentOperations {
 public:
  // Starts the job's pipeline in a task of its own, on the copy of the record it is given.
  using Starter = std::function<void(BackupCommand)>;

  struct Status {
    int code;                        // 404, 423, 500 or 200
    std::optional<Failure> failure;  // with 500
  };

  virtual ~PersistentOperations() = default;

  // Creates the job's status stream, hands the job to the storing task and waits until
  // it has been taken, then starts the pipeline. Gives the status stream.
  virtual boost::asio::awaitable<std::shared_ptr<StatusStream>> Add(std::shared_ptr<BackupCommand> job) = 0;
  virtual Status Get(const std::string& id) = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual std::vector<std::string> Keys() = 0;

  // One pruning sweep as if the wall clock read `now`; the pruning task runs one every two hours.
  virtual void sweep(std::chrono::system_clock::time_point now) = 0;
};

// Makes the registry and starts its storing task and its pruning task on `executor`.
// `serviceLogger` takes the lines that name no job.
std::shared_ptr<PersistentOperations> NewPersistentOperations(boost::asio::any_io_executor executor,
                                                              logging::Logger& serviceLogger,
                                                              PersistentOperations::Starter start);

}  // namespace skiff::jobs
