#pragma once
// Owns what a job leaves on the daemon: whichever way the job ends, a copy it made is
// stopped once, an ephemeral copy that never ran is deleted, and an operation of the copy
// still under way when the job was cut short is cancelled.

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

  // An operation of the job on the daemon, from its request until its wait has ended.
  void pending(lxd::Operation operation) { pending_ = std::move(operation); }
  void settled() { pending_.reset(); }
  // Cancels the operation still pending, if any (the job was cut short while waiting for
  // it); best effort, since the daemon lets only some operations be cancelled.
  boost::asio::awaitable<void> cancelPending();

  // A forced stop of the copy, when there may be one; failures are logged, never thrown.
  // A copy whose operation failed is looked up first, and stopped only if it exists. An
  // ephemeral copy that was never started is deleted: the daemon removes ephemeral copies
  // only when a running one stops.
  boost::asio::awaitable<void> stop();

 private:
  enum class State { none, requested, made };

  boost::asio::awaitable<void> forceStop();
  boost::asio::awaitable<void> deleteIfLeft();

  std::shared_ptr<lxd::Server> server_;
  logging::Entry log_;
  std::string copyName_;
  bool ephemeral_;
  State state_ = State::none;
  bool started_ = false;
  std::optional<lxd::Operation> pending_;
};

}  // namespace skiff::jobs
