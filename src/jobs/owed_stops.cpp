// Copies whose stop is owed: their job could not stop them (the daemon away, the link cut),
// so the registry keeps asking until the daemon says they are stopped or gone.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/gcc_false_positives.hpp"
#include "base/wire_texts.hpp"
#include "jobs/copy_lease.hpp"
#include "jobs/registry.hpp"

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

// The pause between two tries grows from a second to a minute: a daemon back soon is met
// soon, one away for long is not asked every second.
constexpr std::chrono::seconds firstPause{1};
constexpr std::chrono::seconds longestPause{60};

// Whether the copy's fate is known: stopped, deleted, gone, or not this job's to touch.
bool settled(CopyLease::Recovered result) { return result != CopyLease::Recovered::left; }

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
asio::awaitable<void> keepAsking(std::shared_ptr<lxd::Server> server, store::OwedStop owed, logging::Entry log,
                                 std::function<void(const store::OwedStop&)> onPaid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::seconds pause = firstPause;
  for (;;) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    CopyLease lease(server, log, owed.copyName, owed.ephemeral);
    if (settled(co_await lease.recover(owed.jobId))) {
      onPaid(owed);
      co_return;
    }
    pause = std::min(pause * 2, longestPause);
  }
}
SKIFF_GCC_WARNING_ON

}  // namespace

void Registry::oweStop(std::shared_ptr<lxd::Server> server, asio::any_io_executor executor, const Job& job) {
  store::OwedStop owed{job.copyName, job.id, job.request.ephemeral};
  job.log.warning(wire::copyStopOwed);
  if (store_) {
    store_->oweStop(owed, [log = job.log](store::JobStore::Done done) {
      if (done) log.error(wire::storeWriteFailed, {{"error", fail(*done)}});
    });
  }
  retryStop(std::move(server), std::move(executor), std::move(owed), job.log);
}

void Registry::payOwedStops(std::shared_ptr<lxd::Server> server, asio::any_io_executor executor) {
  for (auto& owed : std::exchange(owedAtStart_, {})) {
    logging::Entry log = serviceLog_.with({{"reqID", owed.jobId}, {"copy", owed.copyName}});
    log.warning(wire::copyStopOwed);
    retryStop(server, executor, std::move(owed), log);
  }
}

void Registry::retryStop(std::shared_ptr<lxd::Server> server, asio::any_io_executor executor, store::OwedStop owed,
                         logging::Entry log) {
  // The registry outlives the service's executors, so a plain pointer is safe.
  auto onPaid = [this, log](const store::OwedStop& done) { paid(done, log); };
  asio::co_spawn(executor, keepAsking(std::move(server), std::move(owed), log, std::move(onPaid)), asio::detached);
}

void Registry::paid(const store::OwedStop& owed, const logging::Entry& log) {
  log.warning(wire::copyStopPaid);
  if (store_) {
    store_->paidStop(owed.copyName, [log](store::JobStore::Done done) {
      if (done) log.error(wire::storeWriteFailed, {{"error", fail(*done)}});
    });
  }
}

}  // namespace skiff::jobs
