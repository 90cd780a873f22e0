#include "jobs/container_locks.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace skiff::jobs {

namespace asio = boost::asio;

ContainerLocks::Guard::~Guard() {
  if (locks_) locks_->release(name_);
}

asio::awaitable<ContainerLocks::Guard> ContainerLocks::lock(std::string name) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard guard(mutex_);
    auto [it, fresh] = held_.try_emplace(name);
    if (fresh)
      waiter->granted = true;
    else
      it->second.waiters.push_back(waiter);
  }
  if (!waiter->granted) {
    // Ends when release() wakes it, or when the job is cancelled (a job cancelled already
    // throws here before waiting: it must leave the queue all the same).
    try {
      co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
    }
    std::unique_lock guard(mutex_);
    if (!waiter->granted) {
      if (auto it = held_.find(name); it != held_.end()) {
        auto& queue = it->second.waiters;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
      }
      guard.unlock();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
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
  std::shared_ptr<Waiter> next = std::move(it->second.waiters.front());
  it->second.waiters.pop_front();
  next->granted = true;
  guard.unlock();
  // Buffered: wakes a wait under way or one not yet begun; the next holder resumes on its
  // own executor, never inside this release.
  next->wake.try_send(boost::system::error_code{});
}

std::size_t ContainerLocks::size() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

}  // namespace skiff::jobs
