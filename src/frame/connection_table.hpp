#pragma once
// The open client connections of one server, counted against the cap. When a new client
// finds the cap reached, one connection gives way: the one idle longest, or else, of those
// whose request (or answer) waits on the network and moves below the minimum rate, the
// slowest (frame/progress); or else the request that has waited longest in the handler's
// hands, when that is past a few seconds (the daemon or the store has stalled): its
// connection answers it 503 and closes (frame/handler_run). A request whose bytes flow, or
// one the handler has had for a moment only, is never chosen.
//
// The choice is made on the accept loop's thread, but only claims the connection: whether
// it closes is settled on the connection's own thread, where its socket is, so that an idle
// connection whose next request has already arrived is served after all, and a request
// that finished or sped up meanwhile keeps its seat.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame/client_stream.hpp"
#include "frame/progress.hpp"

namespace skiff::frame {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // Where a connection is, set by its own thread: waiting for a request, moving a request
  // or an answer over the network, or with its request in the handler's hands.
  enum class Phase { waiting, transfer, handling };

  // One connection's place in the table.
  struct Slot {
    explicit Slot(boost::asio::any_io_executor e) : executor(std::move(e)), progress(std::make_shared<Progress>()) {}
    boost::asio::any_io_executor executor;  // the connection's own, where its stream is used
    ClientStream* stream = nullptr;         // touched on `executor` only
    const std::shared_ptr<Progress> progress;
    std::atomic<Phase> phase{Phase::waiting};
    // Since when the handler has the request (Progress::Clock ticks), set with the phase.
    std::atomic<std::int64_t> handlingSince{0};
    // While the handler has the request, on `executor` only: has the connection answer for
    // the handler and close; false when the handler has answered already.
    std::function<bool()> cutHandling;

   private:
    friend class ConnectionTable;
    // The table's, under its mutex.
    enum class State { starting, idle, busy, claimed, closed } state = State::starting;
    std::int64_t claimedWait = 0;  // the read or write in hand when the claim was first looked at
    std::list<std::shared_ptr<Slot>>::iterator at;  // in idle_ or busy_
  };

  // A request in the handler's hands this long waits on something (the daemon, the store)
  // rather than being worked on, and may give way. Short enough that a new client is still
  // answered within five seconds, with the accept loop's second of waiting for room.
  static constexpr std::chrono::seconds handlerGivesWayAfter{2};

  // Held by a shared_ptr: connections post to it. `acceptorExecutor` runs the accept loop,
  // the one caller of full(), enter(), makeRoom() and waitForRoom().
  ConnectionTable(std::size_t cap, boost::asio::any_io_executor acceptorExecutor);

  std::size_t cap() const { return cap_; }
  bool full() const;
  // Counts a connection just accepted, to be served on `executor`.
  std::shared_ptr<Slot> enter(boost::asio::any_io_executor executor);
  // Claims the connection that is to give way, to be settled on its own thread; true also
  // while an earlier claim is still unsettled. False when no connection may be chosen.
  bool makeRoom();
  // Returns when a connection has left or a claim has settled, or after a second at most.
  boost::asio::awaitable<void> waitForRoom();
  // The server stops: no connection starts a new request from now on, and those waiting
  // for one close (one whose request has already arrived is served first). Any thread.
  void stop();
  bool stopping() const;

  // The connection's side, each on the connection's executor. False from idle() or
  // beginRequest() means: end the connection now, without an answer.
  // Before waiting for the next request (after connecting, and between requests).
  bool idle(const std::shared_ptr<Slot>& slot);
  // A request begins: its first bytes are here, or the wait for them ended.
  bool beginRequest(const std::shared_ptr<Slot>& slot);
  // Whether the table closed the connection (for room, or as the server stops).
  bool closedByTable(const std::shared_ptr<Slot>& slot) const;
  void leave(const std::shared_ptr<Slot>& slot);

 private:
  using State = Slot::State;
  std::shared_ptr<Slot> chooseLocked(Progress::Clock::time_point now) const;
  void claimLocked(const std::shared_ptr<Slot>& slot);
  void settle(const std::shared_ptr<Slot>& slot, bool confirming);
  void settleLocked(const std::shared_ptr<Slot>& slot, bool confirmed);
  void unlistLocked(const std::shared_ptr<Slot>& slot);
  void wake();

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t claims_ = 0;  // unsettled
  bool stopping_ = false;
  std::list<std::shared_ptr<Slot>> idle_;  // oldest first
  std::list<std::shared_ptr<Slot>> busy_;  // with a request in hand
  bool acceptorWaiting_ = false;
  boost::asio::steady_timer roomTimer_;  // the accept loop's wait; on acceptorExecutor
};

}  // namespace skiff::frame
