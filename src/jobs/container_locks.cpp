#include "jobs/container_locks.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::jobs {

ContainerLocks::Guard::~Guard() {
  if (locks_) locks_->release(name_);
}

// Joins the name's queue, or takes the name at once when nobody holds it.
struct ContainerLocks::Initiation {
  ContainerLocks* self;
  std::string name;

  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_lock guard(self->mutex_);
    auto [it, fresh] = self->held_.try_emplace(name);
    auto executor = boost::asio::get_associated_executor(handler);
    if (!fresh) {
      it->second.waiters.push_back(Waiter{executor, std::move(handler)});
      return;
    }
    guard.unlock();
    boost::asio::post(executor, std::move(handler));
  }
};

boost::asio::awaitable<ContainerLocks::Guard> ContainerLocks::lock(std::string name) {
  Initiation initiation{this, name};
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                    boost::asio::use_awaitable);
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
  boost::asio::post(next.executor, std::move(next.handler));
}

std::size_t ContainerLocks::size() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

}  // namespace skiff::jobs
