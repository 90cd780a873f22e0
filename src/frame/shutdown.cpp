#include "frame/shutdown.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "frame/service_manager.hpp"
#include "logging/task_end.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;

// Service managers wait about 90 s before they kill; the jobs get most of 30 s to stop
// their copies, which takes the daemon about a second each.
constexpr auto jobsStopLimit = std::chrono::seconds(25);

asio::awaitable<void> shutDown(std::shared_ptr<asio::signal_set> signals, std::function<void()> stopAccepting,
                               jobs::JobRunner* runner, logging::Entry log) {
  int signal = co_await signals->async_wait(asio::use_awaitable);
  log.info(wire::shutdownBegins, {{"signal", signal}});
  notifyStopping(log);
  // Waiting for the second signal from here on: it ends the process at once.
  signals->async_wait([log](boost::system::error_code ec, int) {
    if (ec) return;
    log.warning(wire::secondSignal);
    std::_Exit(1);
  });
  stopAccepting();
  std::size_t cancelled = co_await runner->stopAll(jobsStopLimit);
  log.info(wire::shutdownDone, {{"jobs_cancelled", cancelled}});
  // Other threads still run their contexts; nothing is left for them to finish.
  std::_Exit(0);
}

}  // namespace

void handleTerminationSignals(asio::io_context& ioc, std::function<void()> stopAccepting, jobs::JobRunner& runner,
                              logging::Entry log) {
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGTERM, SIGINT);
  asio::co_spawn(ioc, shutDown(signals, std::move(stopAccepting), &runner, log),
                 logging::logTaskEnd(log, wire::shutdownFailed));
}

}  // namespace skiff::frame
