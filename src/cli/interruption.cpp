#include "cli/interruption.hpp"

#include <csignal>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace skiff::cli {

namespace asio = boost::asio;
using boost::system::error_code;

Interruptible runInterruptible(asio::awaitable<int> work, std::function<asio::awaitable<void>()> onInterrupt,
                               std::chrono::milliseconds grace) {
  // Declared before the io_context: coroutines abandoned at a signal are destroyed with it,
  // and their cancellation slot and completion handler still point here.
  Interruptible ran;
  std::exception_ptr failure;
  asio::cancellation_signal cancelWork;
  asio::io_context ioc;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer graceTimer(ioc);

  asio::co_spawn(ioc, std::move(work), asio::bind_cancellation_slot(cancelWork.slot(), [&](std::exception_ptr e, int status) {
    if (ran.signal) return;  // abandoned: what it ended with no longer counts
    failure = e;
    ran.status = status;
    ioc.stop();
  }));

  signals.async_wait([&](const error_code& ec, int first) {
    if (ec) return;
    ran.signal = first;
    cancelWork.emit(asio::cancellation_type::terminal);
    asio::co_spawn(ioc, onInterrupt(), [&](std::exception_ptr) { ioc.stop(); });
    graceTimer.expires_after(grace);
    graceTimer.async_wait([&](const error_code& timerError) {
      if (!timerError) ioc.stop();
    });
    signals.async_wait([&](const error_code& secondError, int second) {
      if (secondError) return;
      ran.signal = second;
      ioc.stop();
    });
  });

  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return ran;
}

}  // namespace skiff::cli
