#pragma once
// Start-up with a store: the jobs it shows running belonged to a process that is gone. Their
// copies are stopped (an ephemeral one left stopped is deleted) and they end as interrupted;
// every job the store holds is then known to the registry again.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_store.hpp"
#include "jobs/registry.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

struct Recovered {
  std::size_t jobs = 0;            // held by the store, now in the registry
  std::size_t interrupted = 0;     // were running
  std::size_t copiesStopped = 0;
  std::size_t copiesDeleted = 0;
  std::size_t failedWrites = 0;    // interrupted jobs whose new outcome the store did not take
};

// Runs before the service listens. A copy the daemon cannot be asked about is logged and left.
boost::asio::awaitable<Recovered> recoverJobs(JobStore& store, lxd::Server& server, Registry& registry,
                                              logging::Entry log);

}  // namespace skiff::jobs
