#pragma once
// Tells a service manager that waits for it (systemd's Type=notify) when the service is
// ready and when it begins to stop. Without NOTIFY_SOCKET in the environment, nothing.

#include <chrono>

#include "logging/entry.hpp"

namespace skiff::frame {

// The listener is bound and the leftovers are gone: connections are answered from now on.
void notifyReady(const logging::Entry& log);

// Start-up is still at work (the recovery of interrupted jobs): the manager's start time-out
// is pushed `extension` further from now, so that a long recovery is not killed and restarted.
void notifyStillStarting(const logging::Entry& log, std::chrono::microseconds extension);

// A termination signal has begun the orderly shutdown.
void notifyStopping(const logging::Entry& log);

}  // namespace skiff::frame
