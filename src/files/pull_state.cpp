#include "files/pull_state.hpp"

#include <boost/asio/cancellation_state.hpp>

#include "base/wire_texts.hpp"

namespace skiff::files {

namespace asio = boost::asio;

Failure stoppedFailure() { return fail(wire::pullStopped()); }

asio::awaitable<bool> cancelledHere() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> stopSeen(Pull& pull) {
  // (Read here rather than through cancelledHere, the answer held before the co_return: g++ 12
  // compiled the shorter form into a trap.)
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (cancelled) pull.cancelSeen.store(true, std::memory_order_release);
  const bool stopped = pull.stop.stopped();
  co_return stopped;
}

Failure abandoned() { return fail({}); }

void rethrowBug(const std::exception_ptr& exception) {
  if (exception) std::rethrow_exception(exception);
}

Failure logged(const logging::Entry& at, Failure failure) {
  at.error("", {{"error", failure}});
  return failure;
}

}  // namespace skiff::files
