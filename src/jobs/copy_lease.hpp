#pragma once
// Owns stopping a job's copy: whichever way the job ends, a copy it made is stopped once.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

class CopyLease {
 public:
  CopyLease(std::shared_ptr<lxd::Server> server, logging::Entry log, std::string copyName)
      : server_(std::move(server)), log_(std::move(log)), copyName_(std::move(copyName)) {}

  // The daemon took the copy request: a copy may exist from here on, even if its
  // operation then fails.
  void requested() { state_ = State::requested; }
  // The copy operation succeeded.
  void made() { state_ = State::made; }
  // Whether stop() has a copy to look for.
  bool mayHoldCopy() const { return state_ != State::none; }

  // A forced stop of the copy, when there may be one; failures are logged, never thrown.
  // A copy whose operation failed is looked up first, and stopped only if it exists.
  boost::asio::awaitable<void> stop();

 private:
  enum class State { none, requested, made };

  boost::asio::awaitable<void> forceStop();

  std::shared_ptr<lxd::Server> server_;
  logging::Entry log_;
  std::string copyName_;
  State state_ = State::none;
};

}  // namespace skiff::jobs
