/*
 * One background thread runs coroutines that accept loopback connections, read a CONNECT head,
 * dial the target or the fixed upstream, and copy bytes both ways. The accept loop spawns one
 * tunnel per client, and a tunnel that gets through ends by spawning two pipes. The mutex guards
 * the list of targets, which the tunnels append to while a test's thread may be copying it.
 */
#include "connect_proxy.hpp"
#include "base/gcc_false_positives.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace skiff::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {
// With this token an operation hands back its error code as the first tuple element instead of
// throwing, so a broken connection just ends its own coroutine.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
}

// The acceptor is built from `ioc`, so `ioc` must stay declared before it. Port 0 lets the system
// choose a free port, which address() reads back.
struct ConnectProxy::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<std::string> upstream;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> targets;
};

namespace {

// Copies one direction until a read or write fails; end of stream arrives as a read error too.
// Both pipes of a tunnel share the two sockets, which therefore stay open until the second pipe
// ends.
awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), tuple);
    if (rec) break;
    auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), tuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending side, so the receiver sees the end of the stream while the opposite
  // pipe can still deliver an answer.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
awaitable<void> tunnel(ConnectProxy::State* state, std::shared_ptr<tcp::socket> client) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [rec, read] = co_await http::async_read_header(*client, buffer, parser, tuple);
  if (rec || parser.get().method() != http::verb::connect) co_return;
  std::string target(parser.get().target());
  {
    // The target is recorded before dialling, so one that cannot be resolved or reached is listed
    // as well. The block releases the lock before the next co_await.
    std::lock_guard lock(state->mutex);
    state->targets.push_back(target);
  }
  std::string dial = state->upstream.value_or(target);
  // Splits at the last colon: "db.test:8443" gives host "db.test" and service "8443".
  auto colon = dial.rfind(':');
  tcp::resolver resolver(client->get_executor());
  auto [resolveError, endpoints] = co_await resolver.async_resolve(dial.substr(0, colon), dial.substr(colon + 1), tuple);
  if (resolveError) co_return;
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  auto [cec, endpoint] = co_await asio::async_connect(*upstream, endpoints, tuple);
  if (cec) co_return;
  http::response<http::empty_body> established{http::status::ok, 11};
  auto [wec, written] = co_await http::async_write(*client, established, tuple);
  if (wec) co_return;
  // Whatever the client sent after its request head belongs to the tunnel.
  if (buffer.size() > 0) {
    auto [fec, forwarded] = co_await asio::async_write(*upstream, buffer.data(), tuple);
    if (fec) co_return;
  }
  asio::co_spawn(client->get_executor(), pipe(client, upstream), asio::detached);
  asio::co_spawn(client->get_executor(), pipe(upstream, client), asio::detached);
}
SKIFF_GCC_WARNING_ON

awaitable<void> acceptLoop(ConnectProxy::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(state->ioc, tunnel(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<std::string> upstream) : state_(std::make_shared<State>()) {
  state_->upstream = std::move(upstream);
  // The loop is queued before the thread starts, since run() returns at once when it has no work.
  // The acceptor already listens by then, so clients may connect as soon as the constructor
  // returns.
  asio::co_spawn(state_->ioc, acceptLoop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping makes run() return without waiting for open tunnels. The join must come before
  // `state_` is released, because the thread and the coroutines hold plain pointers to it.
  state_->ioc.stop();
  state_->thread.join();
}

std::string ConnectProxy::address() const {
  return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace skiff::test
