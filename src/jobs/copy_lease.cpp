#include "jobs/copy_lease.hpp"
#include "base/wire_texts.hpp"
#include "jobs/copy_description.hpp"

#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::jobs {

namespace {

namespace asio = boost::asio;

// The daemon's words for an instance that another operation holds.
constexpr const char* busyMark = "is busy running";

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the operation ended at all; its outcome is not looked at. It races a timer, and
// when it loses, the cancellation ends its wait quietly.
asio::awaitable<bool> operationEnds(std::shared_ptr<lxd::Server> server, std::string id) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return static_cast<bool>(co_await server->waitOperation(std::move(id)));
}

}  // namespace

asio::awaitable<void> CopyLease::settlePending(std::chrono::steady_clock::duration limit) {
  if (!pending_) co_return;
  lxd::Operation operation = std::move(*pending_);
  pending_.reset();
  try {
    if (auto cancelled = co_await server_->cancelOperation(operation); cancelled)
      log_.debug(wire::operationCancelled, {{"operation", operation.id}});
    else
      log_.debug(wire::operationNotCancelled, {{"operation", operation.id}, {"error", cancelled.failure()}});
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (operationEnds(server_, operation.id) || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception& e) {
    log_.debug(wire::operationNotCancelled, {{"operation", operation.id}, {"error", fail(e.what())}});
  }
}

asio::awaitable<bool> CopyLease::stop() {
  State state = std::exchange(state_, State::none);
  if (state == State::none) co_return true;
  try {
    // A job cut short before its copy was known started may have left the copy's create or
    // start under way on the daemon (one that ran on after its wait was cut, or whose request
    // was on its way): it is waited for, so that the copy's state is known before it is
    // stopped or deleted, and what it makes is not left behind.
    if (state == State::requested || !started_) {
      // A request cut short on its way: the daemon may not have taken it yet.
      if (requestInFlight_) co_await pause(std::chrono::seconds(2));
      co_await awaitOperationsOnCopy(std::chrono::seconds(60));
    }
    if (state == State::requested) {
      // A copy operation can fail after the daemon made the container (a wait cut short,
      // a daemon restarting): a copy left running would only hold its resources.
      auto found = co_await server_->getContainer(copyName_);
      if (!found) co_return false;
      if (!*found) co_return true;
    }
    bool ended = co_await forceStop();
    if (ended && ephemeral_ && !started_) ended = co_await deleteIfLeft();
    co_return ended;
  } catch (const std::exception& e) {
    log_.error(wire::stopFailed, {{"error", fail(e.what())}});
    co_return false;
  }
}

asio::awaitable<void> CopyLease::awaitOperationsOnCopy(std::chrono::steady_clock::duration limit) {
  auto pending = co_await server_->pendingOperationsOf(copyName_);
  if (!pending) {
    log_.debug(wire::operationNotCancelled, {{"error", pending.failure()}});
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  for (auto& id : *pending) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (operationEnds(server_, id) || timer.async_wait(asio::use_awaitable));
  }
}

asio::awaitable<std::optional<bool>> CopyLease::stillRunning() {
  auto found = co_await server_->getContainer(copyName_);
  if (!found) co_return std::nullopt;
  co_return *found && lxd::isRunning(**found);
}

asio::awaitable<CopyLease::Recovered> CopyLease::recover(std::string jobId) {
  try {
    co_await awaitOperationsOnCopy(std::chrono::seconds(120));
    auto found = co_await server_->getContainer(copyName_);
    if (!found) {
      log_.error(wire::stopFailed, {{"error", found.failure()}});
      co_return Recovered::left;
    }
    if (!*found) co_return Recovered::none;
    // A container under the copy's name that this job did not make is never touched.
    if (!isMarkedFor(**found, jobId)) {
      log_.warning(wire::copyNotOurs);
      co_return Recovered::notOurs;
    }
    if (auto output = co_await server_->recordedOutputOf(copyName_); output && !output->empty())
      co_await server_->deleteRecordedFiles(std::move(*output));
    if (lxd::isRunning(**found)) {
      log_.info(wire::recoveringCopy);
      // Stopped, the daemon removes an ephemeral copy itself.
      co_return co_await forceStop() ? Recovered::stopped : Recovered::left;
    }
    if (ephemeral_) co_return co_await deleteIfLeft() ? Recovered::deleted : Recovered::left;
    co_return Recovered::none;
  } catch (const std::exception& e) {
    log_.error(wire::stopFailed, {{"error", fail(e.what())}});
    co_return Recovered::left;
  }
}

asio::awaitable<bool> CopyLease::forceStop() {
  // A forced stop: the daemon kills the copy instead of asking it to shut down. Named, not
  // braced in the call: g++ 12 frees a braced temporary coroutine argument twice.
  lxd::ContainerStatePut stopState{"stop", 2, true, false};
  // A job cut short while its start request was on its way has no operation to wait for,
  // and the daemon refuses a stop while the start runs ("Instance is busy running a
  // "start" operation"): the stop is asked again until the start is over.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto busy = [&](const Failure& failure) {
    return failure.text.find(busyMark) != std::string::npos && std::chrono::steady_clock::now() < giveUp;
  };
  for (;;) {
    auto stop = co_await server_->updateContainerState(copyName_, stopState);
    if (!stop) {
      if (busy(stop.failure())) {
        co_await pause(std::chrono::milliseconds(500));
        continue;
      }
      // "already stopped" and its kind: the copy's own record says whether it still runs.
      if (auto running = co_await stillRunning(); running && !*running) co_return true;
      log_.error(wire::stateFailed, {{"error", stop.failure()}});
      co_return false;
    }
    log_.debug(wire::stopping);
    auto stopped = co_await server_->waitOperation(stop->id);
    if (stopped) {
      log_.debug(wire::stopped);
      co_return true;
    }
    if (busy(stopped.failure())) {
      co_await pause(std::chrono::milliseconds(500));
      continue;
    }
    if (auto running = co_await stillRunning(); running && !*running) co_return true;
    log_.error(wire::stopFailed, {{"error", stopped.failure()}});
    co_return false;
  }
}

// A copy whose start failed, or that was cut short before or during its start: if it is
// still there and not running, the daemon will never remove it by itself.
asio::awaitable<bool> CopyLease::deleteIfLeft() {
  auto found = co_await server_->getContainer(copyName_);
  if (!found) co_return false;
  if (!*found) co_return true;
  if (lxd::isRunning(**found)) co_return false;
  log_.debug(wire::deletingCopy);
  auto deletion = co_await server_->deleteContainer(copyName_);
  if (!deletion) {
    log_.error(wire::deleteFailed, {{"error", deletion.failure()}});
    co_return false;
  }
  if (auto deleted = co_await server_->waitOperation(deletion->id); !deleted) {
    log_.error(wire::deleteFailed, {{"error", deleted.failure()}});
    co_return false;
  }
  log_.debug(wire::copyDeleted);
  co_return true;
}

}  // namespace skiff::jobs
