/*
 * Gives the pull's tasks their failure values, and lets them poll for cancellation instead of
 * having it thrown.
 */
#include "files/pull_state.hpp"

#include <boost/asio/cancellation_state.hpp>

#include "base/wire_texts.hpp"

namespace skiff::files {

namespace asio = boost::asio;

Failure stoppedFailure() { return fail(wire::pullStopped()); }
Failure cancelledFailure() { return fail(wire::pullCancelled()); }

asio::awaitable<bool> cancelledHere() {
  // An awaited coroutine shares its caller's cancellation state, so this reads the calling task's.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Failure abandoned() { return fail({}); }

void rethrowBug(const std::exception_ptr& exception) {
  // Null means the task ended without throwing; std::rethrow_exception must not be given null.
  if (exception) std::rethrow_exception(exception);
}

Failure logged(const logging::Entry& at, Failure failure) {
  at.error("", {{"error", failure}});
  return failure;
}

}  // namespace skiff::files
