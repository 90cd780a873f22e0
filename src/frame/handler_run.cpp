#include "frame/handler_run.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff::frame {

namespace asio = boost::asio;

HandlerRun::HandlerRun(asio::any_io_executor executor) : wake_(std::move(executor)) {}

std::shared_ptr<HandlerRun> HandlerRun::start(asio::any_io_executor executor, std::shared_ptr<const Handler> handler,
                                              IncomingRequest in, std::function<bool()> clientGone) {
  auto self = std::make_shared<HandlerRun>(executor);
  self->in_ = std::move(in);
  self->clientGone_ = std::move(clientGone);
  // The request lives in the run, so these never outlive what they point to.
  HandlerRun* run = self.get();
  self->in_.clientGone = [run] { return run->abandoned_ || (run->clientGone_ && run->clientGone_()); };
  self->in_.abandoned = [run] { return run->abandoned_; };
  asio::co_spawn(executor, HandlerRun::run(self, std::move(handler)), asio::detached);
  return self;
}

asio::awaitable<void> HandlerRun::run(std::shared_ptr<HandlerRun> self, std::shared_ptr<const Handler> handler) {
  try {
    co_await (*handler)(self->w_, self->in_);
  } catch (...) {
    self->thrown_ = std::current_exception();
  }
  self->answered_ = true;
  // An answer that the connection gave up on reaches nobody: what waits to hear of its
  // delivery (a collected outcome) hears that now, so the outcome stays to be asked again.
  if (self->abandoned_)
    if (auto told = std::exchange(self->w_.delivered, nullptr)) told(false);
  self->wake_.cancel();
}

asio::awaitable<void> HandlerRun::wait(std::chrono::steady_clock::time_point deadline) {
  if (!answered_ && !abandoned_) {
    // A wake-up is a cancel on this executor: it cannot come between the check and the wait.
    wake_.expires_at(deadline);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (answered_ && thrown_) std::rethrow_exception(thrown_);
}

bool HandlerRun::abandon() {
  if (answered_) return false;
  if (!abandoned_) {
    abandoned_ = true;
    // The connection is about to end: its stream is no longer the handler's to ask.
    clientGone_ = nullptr;
    wake_.cancel();
  }
  return true;
}

}  // namespace skiff::frame
