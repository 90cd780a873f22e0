#include "frame/connection_table.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::frame {

namespace asio = boost::asio;

ConnectionTable::ConnectionTable(std::size_t cap, asio::any_io_executor acceptorExecutor)
    : cap_(cap), roomTimer_(std::move(acceptorExecutor)) {}

bool ConnectionTable::full() const {
  std::lock_guard lock(mutex_);
  return open_ >= cap_;
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::enter(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  ++open_;
  return std::make_shared<Slot>(std::move(executor));
}

bool ConnectionTable::evictOldestIdle() {
  std::shared_ptr<Slot> oldest;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return false;
    oldest = std::move(idle_.front());
    idle_.pop_front();
    oldest->idle = false;
    oldest->evicted = true;
  }
  // The stream belongs to the connection's thread: closed there, which ends its read.
  asio::post(oldest->executor, [oldest] {
    if (oldest->stream) oldest->stream->close();
  });
  return true;
}

asio::awaitable<void> ConnectionTable::waitForRoom() {
  {
    std::lock_guard lock(mutex_);
    if (open_ < cap_) co_return;
    acceptorWaiting_ = true;
  }
  // A wake-up posted by leave() runs on this executor, so it cannot come before the wait
  // starts. The second bounds the wait should one be lost all the same.
  roomTimer_.expires_after(std::chrono::seconds(1));
  co_await roomTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  acceptorWaiting_ = false;
}

void ConnectionTable::wake() {
  asio::post(roomTimer_.get_executor(), [self = shared_from_this()] { self->roomTimer_.cancel(); });
}

void ConnectionTable::idle(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  if (slot->evicted || slot->idle) return;
  slot->idle = true;
  slot->at = idle_.insert(idle_.end(), slot);
}

bool ConnectionTable::busy(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  if (slot->idle) {
    idle_.erase(slot->at);
    slot->idle = false;
  }
  return !slot->evicted;
}

void ConnectionTable::leave(const std::shared_ptr<Slot>& slot) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (slot->idle) {
      idle_.erase(slot->at);
      slot->idle = false;
    }
    slot->stream = nullptr;
    --open_;
    waiting = acceptorWaiting_;
  }
  if (waiting) wake();
}

}  // namespace skiff::frame
