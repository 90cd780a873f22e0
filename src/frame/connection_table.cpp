#include "frame/connection_table.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
using Clock = Progress::Clock;

// Bytes of the next request already in the socket. The idle wait leaves them there, so
// this is the whole truth about whether a request has come.
bool requestWaiting(ClientStream* stream) {
  if (!stream) return false;
  boost::system::error_code ec;
  return stream->socket().available(ec) > 0 && !ec;
}

bool handledLong(const ConnectionTable::Slot& slot, Clock::time_point now) {
  Clock::duration since(slot.handlingSince.load(std::memory_order_relaxed));
  return now - Clock::time_point(since) >= ConnectionTable::handlerGivesWayAfter;
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t cap, asio::any_io_executor acceptorExecutor)
    : cap_(cap), roomTimer_(std::move(acceptorExecutor)) {}

bool ConnectionTable::full() const {
  std::lock_guard lock(mutex_);
  return open_ >= cap_;
}

bool ConnectionTable::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::enter(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  ++open_;
  return std::make_shared<Slot>(std::move(executor));
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::chooseLocked(Clock::time_point now) const {
  if (!idle_.empty()) return idle_.front();
  std::shared_ptr<Slot> slowest;
  double slowestRate = 0;
  for (const auto& slot : busy_) {
    if (slot->phase.load(std::memory_order_relaxed) != Phase::transfer || !slot->progress->holdsItsSeat(now)) continue;
    double rate = slot->progress->bytesPerSecond(now);
    if (!slowest || rate < slowestRate) {
      slowest = slot;
      slowestRate = rate;
    }
  }
  if (slowest) return slowest;
  // Only then a request stalled in the handler: answering it 503 costs its client more.
  std::shared_ptr<Slot> longest;
  for (const auto& slot : busy_) {
    if (slot->phase.load(std::memory_order_relaxed) != Phase::handling || !handledLong(*slot, now)) continue;
    if (!longest || slot->handlingSince.load(std::memory_order_relaxed) <
                        longest->handlingSince.load(std::memory_order_relaxed))
      longest = slot;
  }
  return longest;
}

void ConnectionTable::claimLocked(const std::shared_ptr<Slot>& slot) {
  unlistLocked(slot);
  slot->state = State::claimed;
  ++claims_;
  asio::post(slot->executor, [self = shared_from_this(), slot] { self->settle(slot, false); });
}

bool ConnectionTable::makeRoom() {
  std::lock_guard lock(mutex_);
  if (claims_ > 0) return true;
  std::shared_ptr<Slot> slot = chooseLocked(Clock::now());
  if (!slot) return false;
  claimLocked(slot);
  return true;
}

asio::awaitable<void> ConnectionTable::waitForRoom() {
  {
    std::lock_guard lock(mutex_);
    if (open_ < cap_) co_return;
    acceptorWaiting_ = true;
  }
  // A wake-up runs on this executor, so it cannot come before the wait starts. The second
  // bounds the wait should one be lost all the same, and lets a request that has stalled
  // meanwhile be judged again.
  roomTimer_.expires_after(std::chrono::seconds(1));
  co_await roomTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  acceptorWaiting_ = false;
}

void ConnectionTable::wake() {
  asio::post(roomTimer_.get_executor(), [self = shared_from_this()] { self->roomTimer_.cancel(); });
}

void ConnectionTable::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // A copy: claiming erases the list's own element.
    while (!idle_.empty()) claimLocked(std::shared_ptr<Slot>(idle_.front()));
  }
  wake();
}

void ConnectionTable::settle(const std::shared_ptr<Slot>& slot, bool confirming) {
  {
    std::lock_guard lock(mutex_);
    if (slot->state != State::claimed) return;  // the connection settled it itself, or left
    if (!confirming && slot->phase.load(std::memory_order_relaxed) == Phase::transfer) {
      // A read that has taken its bytes may still have its completion queued here: look
      // again once what is queued has run, and judge only a wait that is still the same.
      slot->claimedWait = slot->progress->waitMark();
      asio::post(slot->executor, [self = shared_from_this(), slot] { self->settle(slot, true); });
      return;
    }
    settleLocked(slot, confirming);
  }
  wake();
}

// On the connection's executor, so its phase and socket are as its own thread left them.
void ConnectionTable::settleLocked(const std::shared_ptr<Slot>& slot, bool confirmed) {
  --claims_;
  bool keep = false;
  switch (slot->phase.load(std::memory_order_relaxed)) {
    case Phase::waiting:
      keep = requestWaiting(slot->stream);
      break;
    case Phase::transfer:
      // A claim as the server stops was made while idle: the request began since.
      keep = stopping_ || !confirmed || slot->claimedWait != slot->progress->waitMark() ||
             requestWaiting(slot->stream) || !slot->progress->holdsItsSeat(Clock::now());
      break;
    case Phase::handling:
      // Judged again here: the request may have reached the handler only since the choice.
      // A cut request's connection answers it and closes on its own; it is no longer counted.
      if (handledLong(*slot, Clock::now()) && slot->cutHandling && slot->cutHandling()) {
        slot->state = State::closed;
        --open_;
        return;
      }
      keep = true;
      break;
  }
  if (keep) {
    slot->state = State::busy;
    slot->at = busy_.insert(busy_.end(), slot);
    return;
  }
  slot->state = State::closed;
  --open_;
  // Closing ends whatever the connection's coroutine waits on; it then sees closedByTable().
  if (slot->stream) slot->stream->close();
}

void ConnectionTable::unlistLocked(const std::shared_ptr<Slot>& slot) {
  if (slot->state == State::idle)
    idle_.erase(slot->at);
  else if (slot->state == State::busy)
    busy_.erase(slot->at);
}

bool ConnectionTable::idle(const std::shared_ptr<Slot>& slot) {
  bool settled = false;
  {
    std::lock_guard lock(mutex_);
    slot->phase.store(Phase::waiting, std::memory_order_relaxed);
    if (slot->state == State::claimed) {
      settleLocked(slot, false);
      settled = true;
    } else if (slot->state != State::closed) {
      if (stopping_) {
        // No new request once the server stops; one that has already arrived is served.
        if (!requestWaiting(slot->stream)) return false;
        return true;
      }
      unlistLocked(slot);
      slot->state = State::idle;
      slot->at = idle_.insert(idle_.end(), slot);
    }
  }
  if (settled) wake();
  return !closedByTable(slot);
}

bool ConnectionTable::beginRequest(const std::shared_ptr<Slot>& slot) {
  bool settled = false;
  {
    std::lock_guard lock(mutex_);
    if (slot->state == State::claimed) {
      settleLocked(slot, false);
      settled = true;
    }
    if (slot->state == State::idle) {
      idle_.erase(slot->at);
      slot->state = State::busy;
      slot->at = busy_.insert(busy_.end(), slot);
    }
    if (slot->state != State::closed) {
      slot->progress->start(Clock::now());
      slot->phase.store(Phase::transfer, std::memory_order_relaxed);
    }
  }
  if (settled) wake();
  return !closedByTable(slot);
}

bool ConnectionTable::closedByTable(const std::shared_ptr<Slot>& slot) const {
  std::lock_guard lock(mutex_);
  return slot->state == State::closed;
}

void ConnectionTable::leave(const std::shared_ptr<Slot>& slot) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    unlistLocked(slot);
    if (slot->state == State::claimed) --claims_;
    if (slot->state != State::closed) --open_;
    slot->state = State::closed;
    slot->stream = nullptr;
    waiting = acceptorWaiting_;
  }
  if (waiting) wake();
}

}  // namespace skiff::frame
