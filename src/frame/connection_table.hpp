#pragma once
// The open client connections of one server, counted against the cap, with those that
// wait idle for their next request in the order they began to wait: when a new client
// finds the cap reached, the one idle longest makes room for it. A connection with a
// request in progress is never chosen.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace skiff::frame {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // One connection's place in the table.
  struct Slot {
    explicit Slot(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;  // the connection's own, where its stream is used
    boost::beast::tcp_stream* stream = nullptr;  // touched on `executor` only
    bool evicted = false;
    bool idle = false;
    std::list<std::shared_ptr<Slot>>::iterator at;  // in idle_ while idle
  };

  // Held by a shared_ptr: connections post to it. `acceptorExecutor` runs the accept loop, the one caller of full(), enter(),
  // evictOldestIdle() and waitForRoom().
  ConnectionTable(std::size_t cap, boost::asio::any_io_executor acceptorExecutor);

  std::size_t cap() const { return cap_; }
  bool full() const;
  // Counts a connection just accepted, to be served on `executor`.
  std::shared_ptr<Slot> enter(boost::asio::any_io_executor executor);
  // Closes the connection idle longest (its coroutine sees `evicted` and ends); false when
  // every connection has a request in progress.
  bool evictOldestIdle();
  // Returns when a connection has left, or after a second at most.
  boost::asio::awaitable<void> waitForRoom();
  // Ends a wait in waitForRoom() at once (the server stops).
  void wake();

  // The connection's side, each on the connection's executor. Between requests it is idle;
  // busy() marks the start of a request and is false when the connection was evicted
  // meanwhile: it must end then.
  void idle(const std::shared_ptr<Slot>& slot);
  bool busy(const std::shared_ptr<Slot>& slot);
  void leave(const std::shared_ptr<Slot>& slot);

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::list<std::shared_ptr<Slot>> idle_;  // oldest first
  bool acceptorWaiting_ = false;
  boost::asio::steady_timer roomTimer_;  // the accept loop's wait; on acceptorExecutor
};

}  // namespace skiff::frame
