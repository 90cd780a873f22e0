#pragma once
// POST /backup: reads and decodes a job, checks its container, registers it.

#include <boost/asio/awaitable.hpp>

#include "frame/request.hpp"
#include "jobs/persistent_operations.hpp"
#include "lxd/client.hpp"

namespace skiff::jobs {

boost::asio::awaitable<void> submit(frame::Request req, const lxd::Client& client, PersistentOperations& registry,
                                    logging::Logger& serviceLogger);

}  // namespace skiff::jobs
