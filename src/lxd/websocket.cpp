// The daemon's WebSockets over either transport.

#include "lxd/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/wire_texts.hpp"
#include "lxd/dial.hpp"
#include "lxd/transport.hpp"

namespace skiff::lxd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

// Awaiting with this token gives the error code as a tuple element instead of throwing it, so each
// failure below can be handed back as a Result.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One class serves both ways to the daemon: handshakeOn picks Stream by what was dialled.
// handshake has to succeed before read and writeText are of use.
template <class Stream>
class StreamSocket final : public WebSocket {
 public:
  StreamSocket(std::unique_ptr<Stream> stream, Seconds idleLimit) : ws_(std::move(*stream)) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own timeouts rule
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = idleLimit;
    limits.idle_timeout = idleLimit;
    // Without pings a silent peer is not probed, so silence for the whole idle limit ends a
    // pending read with an error.
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // The daemon's messages are its pipe reads (at most a few hundred KiB); a bound far above
    // that keeps a broken peer from announcing a frame of any size.
    ws_.read_message_max(std::size_t{64} << 20);
  }

  awaitable<Result<void>> handshake(std::string host, std::string target) {
    auto [ec] = co_await ws_.async_handshake(host, target, tuple);
    if (ec) co_return fail(ec.message());
    ws_.binary(true);
    co_return Result<void>{};
  }

  // A message longer than `most` comes in several pieces: 10 bytes with a `most` of 4 may arrive
  // as 4, 4 and 2, and only the last has messageDone set.
  awaitable<Result<Piece>> read(beast::flat_buffer& into, std::size_t most) override {
    auto [ec, n] = co_await ws_.async_read_some(into, most, tuple);
    Piece piece;
    // A close by the peer is the normal end, not a failure: the piece keeps its size of 0.
    if (ec == websocket::error::closed) {
      piece.closed = true;
      co_return piece;
    }
    if (ec) co_return fail(ec.message());
    piece.size = n;
    piece.text = ws_.got_text();
    piece.messageDone = ws_.is_message_done();
    co_return piece;
  }

  awaitable<Result<void>> writeText(std::string_view text) override {
    ws_.text(true);
    // The buffer only points at the caller's characters, which must stay alive until this write
    // has completed.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), tuple);
    // Back to binary before the error is looked at, so either outcome leaves the mode that
    // handshake set.
    ws_.binary(true);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, tuple);
    (void)ec;  // best effort: the daemon may have closed it already
  }

  // Closes the socket beneath the WebSocket layer, so no close frame goes out.
  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
};

template <class Stream>
awaitable<Result<std::unique_ptr<WebSocket>>> handshakeOn(Result<std::unique_ptr<Stream>> opened, std::string host,
                                                          std::string target, Seconds idleLimit) {
  // A failed dial passes through untouched; openWebSocket adds the URL to it.
  if (!opened) co_return opened.failure();
  auto socket = std::make_unique<StreamSocket<Stream>>(std::move(*opened), idleLimit);
  if (auto shaken = co_await socket->handshake(std::move(host), std::move(target)); !shaken)
    co_return shaken.failure();
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

// Shakes hands on whichever connection dial::openThen opened.
struct StartSocket {
  std::string host;
  std::string target;
  Seconds idleLimit;
  template <class Stream>
  awaitable<Result<std::unique_ptr<WebSocket>>> operator()(Result<std::unique_ptr<Stream>> opened) const {
    return handshakeOn(std::move(opened), host, target, idleLimit);
  }
};

}  // namespace

awaitable<Result<std::unique_ptr<WebSocket>>> Transport::openWebSocket(std::string target) const {
  StartSocket start{host(), target, idleLimit()};
  auto socket = co_await dial::openThen<Result<std::unique_ptr<WebSocket>>>(args_, tls_, std::move(start));
  // The handshake is a GET, and its failure is worded as one.
  if (!socket)
    co_return fail(wire::requestFailed(methodWord(beast::http::verb::get), url(target), socket.failure().text));
  co_return socket;
}

}  // namespace skiff::lxd
