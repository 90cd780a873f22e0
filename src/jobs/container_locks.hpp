#pragma once
// One asynchronous lock per container name.
//
// The daemon freezes a running container while it copies it, and two copies of one
// running container at once can leave one copy operation hanging for good. Jobs of one
// container therefore copy one after another; jobs of different containers don't wait
// for each other. Only names with a holder are kept, so the table is bounded by the
// number of distinct containers with jobs in flight.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrent_channel.hpp"

namespace skiff::jobs {

class ContainerLocks {
 public:
  // Held until destroyed; hands the lock to the next waiter, in arrival order.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : locks_(other.locks_), name_(std::move(other.name_)) { other.locks_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class ContainerLocks;
    Guard(ContainerLocks* locks, std::string name) : locks_(locks), name_(std::move(name)) {}
    ContainerLocks* locks_ = nullptr;
    std::string name_;
  };

  ContainerLocks() = default;
  ContainerLocks(const ContainerLocks&) = delete;
  ContainerLocks& operator=(const ContainerLocks&) = delete;

  // Waits until no other holder of `name` is left, then holds it. The locks must outlive
  // every guard. A cancelled wait leaves the queue and throws operation_aborted, so a job
  // cut short while it waits for its turn holds up nobody.
  boost::asio::awaitable<Guard> lock(std::string name);

  // Names held or waited for right now.
  std::size_t size() const;

 private:
  // A waiter sleeps on its channel (safe to wake from any thread, and its wait can be
  // cancelled) until release() marks it granted and wakes it.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // under mutex_
  };
  struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiters;  // the holder is not among them
  };

  void release(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> held_;
};

}  // namespace skiff::jobs
