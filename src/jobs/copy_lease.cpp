#include "jobs/copy_lease.hpp"
#include "base/wire_texts.hpp"

#include <exception>

namespace skiff::jobs {

boost::asio::awaitable<void> CopyLease::stop() {
  State state = std::exchange(state_, State::none);
  if (state == State::none) co_return;
  try {
    if (state == State::requested) {
      // A copy operation can fail after the daemon made the container (a wait cut short,
      // a daemon restarting): a copy left running would only hold its resources.
      auto found = co_await server_->getContainer(copyName_);
      if (!found || !*found) co_return;
    }
    co_await forceStop();
  } catch (const std::exception& e) {
    log_.error(wire::stopFailed, {{"error", fail(e.what())}});
  }
}

boost::asio::awaitable<void> CopyLease::forceStop() {
  // A forced stop: the daemon kills the copy instead of asking it to shut down. Named, not
  // braced in the call: g++ 12 frees a braced temporary coroutine argument twice.
  lxd::ContainerStatePut stopState{"stop", 2, true, false};
  auto stop = co_await server_->updateContainerState(copyName_, stopState);
  if (!stop) {
    log_.error(wire::stateFailed, {{"error", stop.failure()}});
    co_return;
  }
  log_.debug(wire::stopping);
  if (auto stopped = co_await server_->waitOperation(stop->id); !stopped)
    log_.error(wire::stopFailed, {{"error", stopped.failure()}});
  else
    log_.debug(wire::stopped);
}

}  // namespace skiff::jobs
