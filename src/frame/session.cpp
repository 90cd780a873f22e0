#include "frame/session.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/host_port.hpp"
#include "base/http_api.hpp"
#include "base/wire_texts.hpp"
#include "frame/exchange.hpp"
#include "frame/handler_run.hpp"
#include "frame/router.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxHeaderBytes = 64 * 1024;

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return joinHostPort(addr.to_string(), std::to_string(ep.port()));
}

// Parse errors are Beast's own; a failing socket is something else and gets no answer.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After an answer sent with "Connection: close" while the peer may still be sending its
// body: stop sending, read and drop what still comes for a short while, so that closing
// does not reset the connection under the answer before the peer has read it.
asio::awaitable<void> lingeringClose(ClientStream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  while (dropped < 4 * maxBodyBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), useTuple);
    if (ec) break;
    dropped += n;
  }
  stream.socket().close(ignored);
}

// A request Beast could not parse, or one whose framing is unclear: answered with `status`
// alone, and the connection closes.
// The caller picks the status: past the header bound is 431 while the header is read, but
// 400 in the body, where that bound is met only by a long folded trailer.
asio::awaitable<void> refuseUnparsed(ClientStream& stream, http::status status, std::chrono::seconds writeLimit) {
  Response res = bare(status, 11, false);
  stream.expires_after(writeLimit);
  co_await http::async_write(stream, res, useTuple);
  co_await lingeringClose(stream);
}

// A request whose Transfer-Encoding does not end in "chunked" has no length the server and a
// proxy in front of it would agree on: Beast takes such a request for one without a body, so
// its body would be served as the next request. RFC 9112 (section 6.3) asks for 400 and the
// connection's end. So does a Transfer-Encoding in HTTP/1.0, which has none (section 6.1):
// a proxy of that version reads no body there. Beast still parses the header: its fields are
// what is checked here.
bool framingUnclear(const http::request_parser<http::string_body>& parser) {
  if (parser.get().count(http::field::transfer_encoding) == 0) return false;
  return !parser.chunked() || parser.get().version() < 11;
}

// Closes the connection at a limit, with the line that says which and whose.
void closedAt(const ServerState& state, const char* limit, const std::string& peer) {
  state.log.warning(wire::closedSlow, {{"limit", limit}, {"client", peer}});
}

// A connection the table closed to make room says so; one closed as the server stops
// needs no line.
void closedForRoom(const ServerState& state, const char* msg, const std::string& peer) {
  if (!state.table->stopping()) state.log.warning(msg, {{"limit", wire::connectionsLimit}, {"client", peer}});
}

// The answer for a handler that has waited too long on the daemon or the store: at the
// handler's limit, or for room at the cap (`forRoom`). It carries the request's id, as every
// answer of the handler does, and it is the connection's last: the handler's own answer
// would come later, if at all.
asio::awaitable<void> answerForHandler(const ServerState& state, ClientStream& stream, const ResponseWriter& w,
                                       unsigned version, bool forRoom, const std::string& peer) {
  std::string id;
  for (auto& [name, value] : w.headers)
    if (name == api::requestIdHeader) id = value;
  state.log.warning(wire::answeredStalled,
                    {{"limit", forRoom ? wire::connectionsLimit : wire::handlerLimit}, {"client", peer}, {"reqID", id}});
  Response res = bare(static_cast<http::status>(api::requestStalled), version, false);
  if (!id.empty()) res.set(api::requestIdHeader, id);
  res.body() = wire::failureBody(wire::requestStalled);
  res.content_length(res.body().size());
  stream.expires_after(state.limits.write);
  co_await http::async_write(stream, res, useTuple);
  co_await lingeringClose(stream);
}

// Whether the client has shut down its side: its end of stream is waiting to be read. A
// pipelined request or nothing at all means it is still there.
bool peerHasClosed(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE);
}

enum class WaitEnd { request, timedOut, closed };

// Waits until the client's next request begins to arrive. Its bytes stay in the socket
// meanwhile, so the table can tell a truly idle connection from one whose request has
// come (frame/connection_table).
asio::awaitable<WaitEnd> waitForRequest(ClientStream& stream, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // A new client has mostly sent its request by the time it is served: no wait then.
  boost::system::error_code ec;
  if (stream.socket().available(ec) > 0 && !ec) co_return WaitEnd::request;
  asio::steady_timer timer(stream.get_executor(), limit);
  auto ended = co_await (stream.socket().async_wait(tcp::socket::wait_read, useTuple) || timer.async_wait(useTuple));
  if (ended.index() == 1) co_return WaitEnd::timedOut;
  co_return std::get<0>(std::get<0>(ended)) ? WaitEnd::closed : WaitEnd::request;
}

// Leaves the connection table however the connection ends.
// The handler's delivery callback (ResponseWriter::delivered), called exactly once: with
// true once the answer is written, else with false when the round ends without it.
struct DeliveryNotice {
  std::function<void(bool)> delivered;
  void written() {
    if (auto told = std::exchange(delivered, nullptr)) told(true);
  }
  ~DeliveryNotice() {
    if (auto told = std::exchange(delivered, nullptr)) told(false);
  }
};

struct Seat {
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<ConnectionTable::Slot> slot;
  ~Seat() { table->leave(slot); }
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ConnectionTable::Slot> slot,
                                      std::shared_ptr<const ServerState> state) {
  using Phase = ConnectionTable::Phase;
  Seat seat{state->table, slot};
  ConnectionTable& table = *state->table;
  const ServerLimits& limits = state->limits;
  std::string peer = peerText(socket);
  ClientStream stream(ProgressPolicy(slot->progress), std::move(socket));
  slot->stream = &stream;
  // Whether a failed read or write was the table closing the connection to make room.
  auto closedForRoomMidRequest = [&] {
    if (!table.closedByTable(slot)) return false;
    closedForRoom(*state, wire::closedSlowForRoom, peer);
    return true;
  };
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for a request, the first one too: the idle limit, and the connection may make
    // room for a new one at the cap. Its first byte starts the header's deadline.
    if (buffer.size() == 0) {
      if (!table.idle(slot)) {
        if (table.closedByTable(slot)) closedForRoom(*state, wire::closedForRoom, peer);
        co_return;
      }
      WaitEnd end = co_await waitForRequest(stream, limits.idle);
      if (!table.beginRequest(slot)) {
        closedForRoom(*state, wire::closedForRoom, peer);
        co_return;
      }
      if (end == WaitEnd::timedOut) closedAt(*state, wire::idleLimit, peer);
      if (end != WaitEnd::request) co_return;
    } else if (!table.beginRequest(slot)) {
      co_return;  // the table closed it meanwhile
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBodyBytes);

    stream.expires_after(limits.header);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    bool tooLarge = ec == http::error::body_limit;  // a Content-Length above the bound
    if (ec && !tooLarge) {
      if (closedForRoomMidRequest()) co_return;
      if (ec == beast::error::timeout) closedAt(*state, wire::headerLimit, peer);
      if (isParseError(ec)) {
        auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request;
        co_await refuseUnparsed(stream, status, limits.write);
      }
      co_return;
    }
    if (framingUnclear(parser)) {
      co_await refuseUnparsed(stream, http::status::bad_request, limits.write);
      co_return;
    }
    if (!tooLarge && !parser.is_done()) {
      // The body's deadline covers the interim answer: it is a few bytes.
      stream.expires_after(limits.body);
      // A client that sent "Expect: 100-continue" holds its body back until told to go on.
      auto expect = parser.get()[http::field::expect];
      if (parser.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
        Response cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, useTuple);
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, useTuple);
      tooLarge = ec == http::error::body_limit;
      if (ec && !tooLarge) {
        if (closedForRoomMidRequest()) co_return;
        if (ec == beast::error::timeout) closedAt(*state, wire::bodyLimit, peer);
        if (isParseError(ec)) co_await refuseUnparsed(stream, http::status::bad_request, limits.write);
        co_return;
      }
    }

    slot->handlingSince.store(Progress::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot->phase.store(Phase::handling, std::memory_order_relaxed);
    HttpRequest& req = parser.get();
    bool keepAlive = req.keep_alive() && !tooLarge;
    Routed routed = route(req);
    Response res;
    // Told once how the answer went, whichever way this round ends.
    DeliveryNotice notice;
    if (routed.answer) {
      res = std::move(*routed.answer);
      keepAlive = keepAlive && res.keep_alive();
    } else {
      IncomingRequest in = incoming(req, std::move(routed.path), peer);
      if (tooLarge) in.bodyError = fail(wire::bodyTooLarge);
      auto run = HandlerRun::start(stream.get_executor(), std::shared_ptr<const Handler>(state, &state->handler),
                                   std::move(in), [&stream] { return peerHasClosed(stream.socket()); });
      slot->cutHandling = [run = run.get()] { return run->abandon(); };
      co_await run->wait(std::chrono::steady_clock::now() + limits.header);
      slot->cutHandling = nullptr;
      if (!run->answered()) {
        bool forRoom = table.closedByTable(slot);
        if (!forRoom) run->abandon();
        co_await answerForHandler(*state, stream, run->writer(), req.version(), forRoom, peer);
        co_return;
      }
      ResponseWriter& w = run->writer();
      notice.delivered = std::move(w.delivered);
      if (w.unanswered) co_return;
      keepAlive = keepAlive && !w.closeConnection;
      res = fromWriter(w, req, keepAlive);
    }
    // Once the server stops, every answer is the connection's last.
    keepAlive = keepAlive && !table.stopping();
    res.keep_alive(keepAlive);

    slot->phase.store(Phase::transfer, std::memory_order_relaxed);
    stream.expires_after(limits.write);
    auto [wec, wn] = co_await http::async_write(stream, res, useTuple);
    if (wec) {
      if (closedForRoomMidRequest()) co_return;
      if (wec == beast::error::timeout) closedAt(*state, wire::writeLimit, peer);
      co_return;
    }
    notice.written();
    if (!keepAlive) {
      co_await lingeringClose(stream);
      co_return;
    }
  }
}

}  // namespace skiff::frame
