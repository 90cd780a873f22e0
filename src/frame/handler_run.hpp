#pragma once
// A request in the handler's hands, run as a task of its own beside its connection, so that
// the connection need not wait for it for ever: with the daemon or the store stalled, the
// connection answers for the handler (503) at its limit, or when its seat is wanted for a
// new client, and the handler, whenever it goes on, finds its request abandoned and makes
// nothing of it. Used on the connection's executor only, the handler's task included, so a
// request is either answered by its handler or abandoned, never both.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame/request.hpp"

namespace skiff::frame {

class HandlerRun : public std::enable_shared_from_this<HandlerRun> {
 public:
  // Starts `handler` with `in` on `executor`. `handler` is held until it returns; the
  // request's clientGone() asks `clientGone` until the request is abandoned.
  static std::shared_ptr<HandlerRun> start(boost::asio::any_io_executor executor,
                                           std::shared_ptr<const Handler> handler, IncomingRequest in,
                                           std::function<bool()> clientGone);

  // Returns once the handler has answered, the request was abandoned, or at `deadline`.
  // Rethrows what the handler threw.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline);
  bool answered() const { return answered_; }
  // The connection answers for the handler from now on. False, with nothing changed, when
  // the handler has already answered.
  bool abandon();
  // The handler's answer, once answered(); before, what it set so far (its Request-Id).
  ResponseWriter& writer() { return w_; }

  explicit HandlerRun(boost::asio::any_io_executor executor);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<HandlerRun> self, std::shared_ptr<const Handler> handler);

  IncomingRequest in_;
  ResponseWriter w_;
  std::function<bool()> clientGone_;
  bool answered_ = false;
  bool abandoned_ = false;
  std::exception_ptr thrown_;
  boost::asio::steady_timer wake_;
};

}  // namespace skiff::frame
