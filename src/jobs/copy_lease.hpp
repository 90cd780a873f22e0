#pragma once
// Owns what a job leaves on the daemon: whichever way the job ends, a copy it made is
// stopped once, an ephemeral copy that never ran is deleted, and an operation of the copy
// still under way when the job was cut short is cancelled.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

class CopyLease {
 public:
  CopyLease(std::shared_ptr<lxd::Server> server, logging::Entry log, std::string copyName, bool ephemeral = false)
      : server_(std::move(server)), log_(std::move(log)), copyName_(std::move(copyName)), ephemeral_(ephemeral) {}

  // The daemon took the copy request: a copy may exist from here on, even if its
  // operation then fails.
  void requested() { state_ = State::requested; }
  // The copy operation succeeded.
  void made() { state_ = State::made; }
  // The copy was started: from here on the daemon removes an ephemeral copy when it stops.
  void started() { started_ = true; }
  // Whether stop() has a copy to look for.
  bool mayHoldCopy() const { return state_ != State::none; }

  // A request that starts an operation is on its way: should the job be cut short before the
  // daemon's answer, the operation may still begin there.
  void requesting() { requestInFlight_ = true; }
  // The daemon refused that request: no operation began.
  void refused() { requestInFlight_ = false; }
  // An operation of the job on the daemon, from its request until its wait has ended.
  void pending(lxd::Operation operation) {
    requestInFlight_ = false;
    pending_ = std::move(operation);
  }
  void settled() { pending_.reset(); }
  // Cancels the operation still pending, if any (the job was cut short while waiting for
  // it), best effort since the daemon lets only some operations be cancelled; then waits
  // up to `limit` for it to end, so that a copy it makes still gets stopped or deleted.
  boost::asio::awaitable<void> settlePending(std::chrono::steady_clock::duration limit);

  // A forced stop of the copy, when there may be one; failures are logged, never thrown.
  // A copy whose operation failed is looked up first, and stopped only if it exists. An
  // ephemeral copy that was never started is deleted: the daemon removes ephemeral copies
  // only when a running one stops. True once the copy is known stopped or gone (or there
  // was none); false when the daemon could not be brought to say so: the stop is owed.
  boost::asio::awaitable<bool> stop();

  // At start-up, for a job that a gone process left running: what the daemon still holds of
  // its copy is ended the same way, once the operations on it that are still under way (its
  // copy, its start) have ended. Only a copy that carries the job's mark is touched; its
  // recorded command output is deleted before the stop. Gives what became of the copy.
  // left: the daemon could not be brought to end it (retry); notOurs: the container under
  // the copy's name lacks the job's mark (never touched, nothing owed).
  enum class Recovered { none, stopped, deleted, left, notOurs };
  boost::asio::awaitable<Recovered> recover(std::string jobId);

 private:
  enum class State { none, requested, made };

  // Each true once the copy is known stopped (or gone), or deleted.
  boost::asio::awaitable<bool> forceStop();
  boost::asio::awaitable<bool> deleteIfLeft();
  // Waits for the daemon's operations on the copy still under way (a copy or start that a cut
  // short or a crash left behind), each up to `limit`.
  boost::asio::awaitable<void> awaitOperationsOnCopy(std::chrono::steady_clock::duration limit);
  // Whether the copy is, by its own record, still running (false when gone); none when the
  // daemon cannot be asked.
  boost::asio::awaitable<std::optional<bool>> stillRunning();

  std::shared_ptr<lxd::Server> server_;
  logging::Entry log_;
  std::string copyName_;
  bool ephemeral_;
  State state_ = State::none;
  bool started_ = false;
  bool requestInFlight_ = false;
  std::optional<lxd::Operation> pending_;
};

}  // namespace skiff::jobs
