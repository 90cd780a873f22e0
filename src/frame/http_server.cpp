#include "frame/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "frame/connection_table.hpp"
#include "frame/session.hpp"
#include "logging/entry.hpp"
#include "logging/task_end.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The accept loop's state while accepting fails (out of descriptors, mostly): one line
// when it begins, one when it ends, none per retry.
struct AcceptTrouble {
  std::size_t retries = 0;
  std::chrono::steady_clock::time_point since;
  std::chrono::milliseconds delay{0};
};

constexpr auto firstAcceptDelay = std::chrono::milliseconds(50);
constexpr auto lastAcceptDelay = std::chrono::milliseconds(1000);

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const ServerState> state) {
  tcp::acceptor& acceptor = *listener;
  ConnectionTable& table = *state->table;
  AcceptTrouble trouble;
  bool capReported = false;  // in this episode of a full table
  bool waitedForRoom = false;  // for the client now in the backlog
  for (;;) {
    // A client first, then room for it: at the cap a connection is closed only for someone
    // who is there. The claimed connection settles on its own thread at once; this loop
    // goes on as soon as it has, or chooses again when it kept its seat.
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, useTuple);
    if (!acceptor.is_open()) co_return;
    if (wec) {
      asio::steady_timer pause(acceptor.get_executor(), firstAcceptDelay);
      co_await pause.async_wait(useTuple);
      continue;
    }
    if (table.full()) {
      if (!table.makeRoom() && !capReported) {
        state->log.warning(wire::connectionCapReached, {{"max_connections", table.cap()}});
        capReported = true;
      }
      waitedForRoom = true;
      co_await table.waitForRoom();
      continue;
    }
    if (!waitedForRoom) capReported = false;  // a client found room at once: the episode is over

    // Each connection on an executor that one thread runs: its coroutine is resumed there
    // whoever completes its waits (the registry's hand-off, the LXD client), so its steps
    // stay in sequence without a lock.
    auto [ec, socket] = co_await acceptor.async_accept(state->connectionExecutor(), useTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: the client stays in the backlog while we wait,
      // longer each time, for a job or a connection to give one back.
      if (trouble.retries++ == 0) {
        trouble.since = std::chrono::steady_clock::now();
        trouble.delay = firstAcceptDelay;
        state->log.warning(wire::acceptFailed, {{"error", ec.message()}});
      } else {
        trouble.delay = std::min(trouble.delay * 2, lastAcceptDelay);
      }
      asio::steady_timer timer(acceptor.get_executor(), trouble.delay);
      co_await timer.async_wait(useTuple);
      continue;
    }
    if (trouble.retries > 0) {
      auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trouble.since);
      state->log.info(wire::acceptingAgain, {{"retries", trouble.retries}, {"paused_ms", paused.count()}});
      trouble = AcceptTrouble{};
    }
    waitedForRoom = false;
    // A peer that vanishes without closing is found by TCP keep-alive probes, so its
    // descriptor is not held for ever.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    int idle = 15, interval = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    auto executor = socket.get_executor();
    auto slot = table.enter(executor);
    asio::co_spawn(executor, serveConnection(std::move(socket), std::move(slot), state),
                   logging::logTaskEnd(state->log, wire::connectionFailed));
  }
}

}  // namespace

std::function<void()> serve(tcp::acceptor acceptor, Handler handler, logging::Logger& log,
                            std::function<asio::any_io_executor()> connectionExecutor, const ServerLimits& limits) {
  auto executor = acceptor.get_executor();
  auto table = std::make_shared<ConnectionTable>(limits.maxConnections, executor);
  auto state = std::make_shared<const ServerState>(
      ServerState{std::move(handler), logging::Entry(log), std::move(connectionExecutor), limits, table});
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  asio::co_spawn(executor, acceptLoop(listener, state), logging::logTaskEnd(state->log, wire::serverStopped));
  // Closed on the listener's own executor, where the accept loop waits on it. The open
  // connections start no new request from then on.
  return [listener, executor, table] {
    table->stop();
    asio::post(executor, [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  };
}

}  // namespace skiff::frame
