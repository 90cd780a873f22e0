#pragma once
// The orderly end of the service on SIGTERM or SIGINT.

#include <functional>

#include <boost/asio/io_context.hpp>

#include "jobs/job_runner.hpp"
#include "logging/entry.hpp"

namespace skiff::frame {

// On the first signal: stop accepting connections, take no job from then on (a POST on an
// open connection is refused), cancel every job taken before, begun or not (each removes
// its files and stops its copy), and exit with status 0 once they have ended, within the
// limit. A second signal exits at once. The signal handling runs on `ioc`, the context
// that also runs the jobs.
void handleTerminationSignals(boost::asio::io_context& ioc, std::function<void()> stopAccepting,
                              jobs::JobRunner& runner, logging::Entry log);

}  // namespace skiff::frame
