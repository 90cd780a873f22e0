#include "jobs/container_locks.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::jobs {

namespace asio = boost::asio;
using boost::system::error_code;

ContainerLocks::Guard::~Guard() {
  if (locks_) locks_->release(name_);
}

// Installed in the waiter's cancellation slot: takes the waiter out of the queue if it is
// still there. A waiter already handed the lock is not found and keeps it.
struct ContainerLocks::CancelWait {
  ContainerLocks* self;
  std::string name;
  std::uint64_t id;
  void operator()(asio::cancellation_type) { self->cancelWait(name, id); }
};

// Joins the name's queue, or takes the name at once when nobody holds it.
struct ContainerLocks::Initiation {
  ContainerLocks* self;
  std::string name;

  template <class Handler>
  void operator()(Handler handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock guard(self->mutex_);
    auto [it, fresh] = self->held_.try_emplace(name);
    if (!fresh) {
      std::uint64_t id = ++self->lastWaiter_;
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{self, name, id});
      it->second.waiters.push_back(Waiter{id, executor, std::move(handler)});
      return;
    }
    guard.unlock();
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
  }
};

boost::asio::awaitable<ContainerLocks::Guard> ContainerLocks::lock(std::string name) {
  Initiation initiation{this, name};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiation, asio::use_awaitable);
  co_return Guard(this, std::move(name));
}

void ContainerLocks::release(const std::string& name) {
  std::unique_lock guard(mutex_);
  auto it = held_.find(name);
  if (it == held_.end()) return;
  if (it->second.waiters.empty()) {
    held_.erase(it);
    return;
  }
  Waiter next = std::move(it->second.waiters.front());
  it->second.waiters.pop_front();
  guard.unlock();
  // The next holder resumes on its own executor, never inside this release.
  asio::post(next.executor, [handler = std::move(next.handler)]() mutable { std::move(handler)(error_code{}); });
}

void ContainerLocks::cancelWait(const std::string& name, std::uint64_t id) {
  std::unique_lock guard(mutex_);
  auto it = held_.find(name);
  if (it == held_.end()) return;
  auto& queue = it->second.waiters;
  for (auto w = queue.begin(); w != queue.end(); ++w) {
    if (w->id != id) continue;
    Waiter gone = std::move(*w);
    queue.erase(w);
    guard.unlock();
    asio::post(gone.executor,
               [handler = std::move(gone.handler)]() mutable { std::move(handler)(asio::error::operation_aborted); });
    return;
  }
}

std::size_t ContainerLocks::size() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

}  // namespace skiff::jobs
