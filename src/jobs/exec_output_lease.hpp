#pragma once
// Owns deleting a job's recorded command output from the daemon: the files stay on the host
// for good otherwise, even after the copy is gone. Held by the job, not by the step that runs
// the command, so that a step cut short still has its files deleted.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lxd/server.hpp"

namespace skiff::jobs {

class ExecOutputLease {
 public:
  explicit ExecOutputLease(std::shared_ptr<lxd::Server> server) : server_(std::move(server)) {}

  // The daemon took the exec: its files exist from here on.
  void recorded(lxd::ExecOutputFiles files) { files_ = std::move(files); }

  // Deletes the files, if any were recorded, before the copy is stopped: an ephemeral copy
  // takes the API path to them with it. Best effort, never throws.
  boost::asio::awaitable<void> remove();

 private:
  std::shared_ptr<lxd::Server> server_;
  std::optional<lxd::ExecOutputFiles> files_;
};

}  // namespace skiff::jobs
