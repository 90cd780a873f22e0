#pragma once
// The body of one backup job: copy, start, run the command, pull the listed files, stop.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/backup_command.hpp"
#include "jobs/persistent_operations.hpp"
#include "lxd/client.hpp"

namespace skiff::jobs {

// What every pipeline reads and nothing changes after start-up.
struct PipelineContext {
  const lxd::Client& client;
  std::string destination;  // FILE_DESTINATION as read
};

boost::asio::awaitable<void> process(BackupCommand job, const PipelineContext& ctx);

// Starts `process` for each registered job in a task of its own on `executor`.
PersistentOperations::Starter pipelineStarter(boost::asio::any_io_executor executor, const PipelineContext& ctx);

}  // namespace skiff::jobs
