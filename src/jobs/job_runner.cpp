#include "jobs/job_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "logging/task_end.hpp"

namespace skiff::jobs {

namespace asio = boost::asio;

void JobRunner::start(std::shared_ptr<Job> job) {
  logging::Entry log = job->log;
  asio::co_spawn(executor_, track(this, std::move(job)), logging::logTaskEnd(log, wire::jobTaskEnded));
}

asio::awaitable<void> JobRunner::track(JobRunner* self, std::shared_ptr<Job> job) {
  auto& running = self->running_;
  auto it = running.emplace(running.end());
  it->job = job;
  if (self->stopping_) it->cancel.emit(asio::cancellation_type::terminal);
  co_await runJob(job, self->ctx_, it->cancel.slot());
  running.erase(it);
  if (running.empty() && self->drained_) self->drained_->cancel();
}

asio::awaitable<std::size_t> JobRunner::stopAll(std::chrono::steady_clock::duration limit) {
  stopping_ = true;
  ctx_.stopping->store(true);
  std::size_t count = running_.size();
  for (auto& r : running_) r.cancel.emit(asio::cancellation_type::terminal);
  if (running_.empty()) co_return count;
  asio::steady_timer timer(executor_, limit);
  drained_ = &timer;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  drained_ = nullptr;
  co_return count;
}

}  // namespace skiff::jobs
