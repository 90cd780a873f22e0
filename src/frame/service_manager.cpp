#include "frame/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

#include "base/wire_texts.hpp"

namespace skiff::frame {
namespace {

// NOTIFY_SOCKET stays in the environment: the stop is announced through it too.
void notify(const logging::Entry& log, const char* state) {
  int rc = ::sd_notify(0, state);
  // A manager that never hears READY=1 kills the service after its start time-out; the
  // line says why, where nothing else would.
  if (rc < 0) log.warning(wire::notifyFailed, {{"state", state}, {"error", std::strerror(-rc)}});
}

}  // namespace

void notifyReady(const logging::Entry& log) { notify(log, "READY=1"); }

void notifyStillStarting(const logging::Entry& log, std::chrono::microseconds extension) {
  std::string state = "EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count());
  notify(log, state.c_str());
}

void notifyStopping(const logging::Entry& log) { notify(log, "STOPPING=1"); }

}  // namespace skiff::frame
