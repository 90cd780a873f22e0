#include "jobs/persistent_operations.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/entry.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

constexpr auto pruneEvery = std::chrono::seconds(7200);
constexpr auto maxAge = std::chrono::hours(2);

// Unbuffered: a send completes only once the storing task has received the job.
using AddChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<BackupCommand>)>;

// Logs a registry task that ended by an exception; it never should.
auto reportEnd(logging::Entry log, const char* task) {
  return [log, task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.error(std::string(task) + " ended", {{"error", std::string(ex.what())}});
    } catch (...) {
      log.error(std::string(task) + " ended");
    }
  };
}

class Registry final : public PersistentOperations, public std::enable_shared_from_this<Registry> {
 public:
  Registry(asio::any_io_executor executor, logging::Logger& serviceLogger, Starter start)
      : executor_(asio::make_strand(executor)), serviceLog_(serviceLogger), start_(std::move(start)),
        addCh_(executor_, 0) {}

  void startTasks() {
    asio::co_spawn(executor_, run(shared_from_this()), reportEnd(serviceLog_, "storing task"));
    asio::co_spawn(executor_, prune(shared_from_this()), reportEnd(serviceLog_, "pruning task"));
  }

  asio::awaitable<std::shared_ptr<StatusStream>> Add(std::shared_ptr<BackupCommand> job) override {
    job->log.debug("adding operation");
    job->err = std::make_shared<StatusStream>();
    co_await addCh_.async_send(boost::system::error_code{}, job, asio::use_awaitable);
    job->log.debug("starting operations");
    start_(*job);
    co_return job->err;
  }

  Status Get(const std::string& id) override {
    std::shared_ptr<BackupCommand> job;
    {
      std::lock_guard lock(mutex_);
      auto it = cmds_.find(id);
      if (it == cmds_.end()) return {404, std::nullopt};
      job = it->second;
    }
    // Outside the lock: looking never waits, and taking a failure is one step of the stream.
    StatusStream::Look look = job->err ? job->err->look() : StatusStream::Look{StatusStream::State::open, {}};
    switch (look.state) {
      case StatusStream::State::failed:
        Delete(id);
        return {500, std::move(look.failure)};
      case StatusStream::State::ended:
        Delete(id);
        return {200, std::nullopt};
      default:
        return {423, std::nullopt};
    }
  }

  void Delete(const std::string& id) override {
    std::unique_lock lock(mutex_);
    auto it = cmds_.find(id);
    if (it == cmds_.end()) {
      lock.unlock();
      serviceLog_.error("tried to delete non-existant op");
      return;
    }
    // Written before the entry goes and under the lock, so that of two removals that meet
    // exactly one writes this line and the other the miss. Writing a line never waits on
    // the registry, so holding the lock here cannot deadlock.
    it->second->log.debug("deleted persistent operation");
    cmds_.erase(it);
  }

  std::vector<std::string> Keys() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(cmds_.size());
    for (auto& entry : cmds_) keys.push_back(entry.first);
    return keys;
  }

  void sweep(std::chrono::system_clock::time_point now) override {
    std::vector<std::shared_ptr<BackupCommand>> old;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, job] : cmds_)
        if (now - job->timestamp > maxAge) old.push_back(job);
    }
    // Delete takes the lock itself; a job removed meanwhile makes it log a miss.
    for (auto& job : old) {
      job->log.debug("deleting old cmd");
      Delete(job->id);
    }
  }

 private:
  // The storing task: takes jobs off the hand-off one at a time, for the life of the process.
  static asio::awaitable<void> run(std::shared_ptr<Registry> self) {
    for (;;) {
      auto [ec, job] = co_await self->addCh_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the channel was closed: only when the executor goes away
      job->log.debug("captured persistent operation");
      std::lock_guard lock(self->mutex_);
      self->cmds_[job->id] = std::move(job);
    }
  }

  // The pruning task: a sweep two hours after the registry was made, and two hours after
  // the end of each sweep.
  static asio::awaitable<void> prune(std::shared_ptr<Registry> self) {
    asio::steady_timer timer(self->executor_);
    for (;;) {
      timer.expires_after(pruneEvery);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->sweep(std::chrono::system_clock::now());
    }
  }

  asio::strand<asio::any_io_executor> executor_;
  logging::Entry serviceLog_;
  Starter start_;
  AddChannel addCh_;
  std::mutex mutex_;  // guards cmds_ only; never held while waiting on addCh_ or a stream
  std::unordered_map<std::string, std::shared_ptr<BackupCommand>> cmds_;
};

}  // namespace

std::shared_ptr<PersistentOperations> NewPersistentOperations(asio::any_io_executor executor,
                                                              logging::Logger& serviceLogger,
                                                              PersistentOperations::Starter start) {
  auto registry = std::make_shared<Registry>(std::move(executor), serviceLogger, std::move(start));
  registry->startTasks();
  return registry;
}

}  // namespace skiff::jobs
