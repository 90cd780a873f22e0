#pragma once
// Tells a service manager that waits for it (systemd's Type=notify) when the service is
// ready and when it begins to stop. Without NOTIFY_SOCKET in the environment, nothing.

#include "logging/entry.hpp"

namespace skiff::frame {

// The listener is bound and the leftovers are gone: connections are answered from now on.
void notifyReady(const logging::Entry& log);

// A termination signal has begun the orderly shutdown.
void notifyStopping(const logging::Entry& log);

}  // namespace skiff::frame
