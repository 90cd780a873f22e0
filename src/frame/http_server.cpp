#include "frame/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/wire_texts.hpp"
#include "frame/clean_path.hpp"
#include "frame/connection_table.hpp"
#include "logging/entry.hpp"
#include "logging/task_end.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxHeaderBytes = 64 * 1024;

struct ServerState {
  Handler handler;
  logging::Entry log;
  std::function<asio::any_io_executor()> connectionExecutor;
  ServerLimits limits;
  std::shared_ptr<ConnectionTable> table;
};

// ":port" resolved as a TCP listener would: a decimal port, or a service name. The
// failure's text names `hostPort`.
Result<unsigned short> parsePort(const std::string& port, const std::string& hostPort) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) return fail(wire::listenFailed(hostPort, wire::invalidPort));
    return static_cast<unsigned short>(value);
  }
  // Start-up runs on one thread, so the non-reentrant lookup is safe here.
  if (servent* s = ::getservbyname(port.c_str(), "tcp")) return static_cast<unsigned short>(ntohs(s->s_port));
  return fail(wire::listenFailed(hostPort, wire::unknownPort));
}

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The Date header, formatted at most once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

using Response = http::response<http::string_body>;

Response bare(http::status status, unsigned version, bool keepAlive) {
  Response res{status, version};
  res.set(http::field::date, httpDate());
  res.content_length(0);
  res.keep_alive(keepAlive);
  return res;
}

// What the router decides before the handler: answer itself, or hand on the decoded path.
struct Routed {
  std::optional<Response> answer;
  std::string path;
};

Routed route(const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  bool isConnect = req.method() == http::verb::connect;
  if (target == "*") return {bare(http::status::bad_request, req.version(), false), {}};
  // CONNECT names an authority, not a path; nothing is cleaned for it.
  if (isConnect && !target.starts_with('/')) return {std::nullopt, ""};

  // A target is a path (origin form, where "//x" is a path, not an authority) or a whole
  // URL (absolute form); nothing else names a resource.
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return {bare(http::status::bad_request, req.version(), false), {}};
  std::string path = url->path();  // percent-decoded: "%2F" becomes "/"
  if (isConnect) return {std::nullopt, std::move(path)};

  std::string clean = cleanRequestPath(path);
  if (clean == path) return {std::nullopt, std::move(path)};
  Response res = bare(http::status::moved_permanently, req.version(), req.keep_alive());
  std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
  if (url->has_query()) location += "?" + std::string(url->encoded_query());
  res.set(http::field::location, location);
  return {std::move(res), {}};
}

IncomingRequest incoming(http::request<http::string_body>& req, std::string path, const std::string& peer) {
  IncomingRequest in;
  in.method = std::string(req.method_string());
  in.path = std::move(path);
  in.headers.reserve(std::distance(req.begin(), req.end()));
  for (auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  in.peer = peer;
  in.body = std::move(req.body());
  return in;
}

Response fromWriter(ResponseWriter& w, const http::request<http::string_body>& req, bool keepAlive) {
  Response res{static_cast<http::status>(w.status == 0 ? 200 : w.status), req.version()};
  res.set(http::field::date, httpDate());
  for (auto& [name, value] : w.headers) res.insert(name, value);
  std::size_t length = w.body.size();
  if (req.method() == http::verb::head) {
    w.body.clear();  // HEAD: the length the body would have, and no body
  }
  res.body() = std::move(w.body);
  res.content_length(length);
  res.keep_alive(keepAlive);
  return res;
}

// Parse errors are Beast's own; a failing socket is something else and gets no answer.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After an answer sent with "Connection: close" while the peer may still be sending its
// body: stop sending, read and drop what still comes for a short while, so that closing
// does not reset the connection under the answer before the peer has read it.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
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

// Closes the connection at a limit, with the line that says which and whose.
void closedAt(const ServerState& state, const char* limit, const std::string& peer) {
  state.log.warning(wire::closedSlow, {{"limit", limit}, {"client", peer}});
}

// Leaves the connection table however the connection ends.
struct Seat {
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<ConnectionTable::Slot> slot;
  ~Seat() { table->leave(slot); }
};

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ConnectionTable::Slot> slot,
                                      std::shared_ptr<const ServerState> state) {
  Seat seat{state->table, slot};
  const ServerLimits& limits = state->limits;
  std::string peer = peerText(socket);
  beast::tcp_stream stream(std::move(socket));
  slot->stream = &stream;
  beast::flat_buffer buffer;
  for (;;) {
    // Waiting for a request, the first one too: the idle limit, and the connection may make
    // room for a new one at the cap. Its first byte starts the header's deadline.
    if (buffer.size() == 0) {
      state->table->idle(slot);
      stream.expires_after(limits.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), useTuple);
      if (!state->table->busy(slot)) {
        state->log.warning(wire::closedForRoom, {{"limit", "connections"}, {"client", peer}});
        co_return;
      }
      if (ec == beast::error::timeout) closedAt(*state, "idle", peer);
      if (ec) co_return;
      buffer.commit(n);
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBodyBytes);

    stream.expires_after(limits.header);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    bool tooLarge = ec == http::error::body_limit;  // a Content-Length above the bound
    if (ec && !tooLarge) {
      if (ec == beast::error::timeout) closedAt(*state, "header", peer);
      if (isParseError(ec)) {
        auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request;
        Response res = bare(status, 11, false);
        stream.expires_after(limits.write);
        co_await http::async_write(stream, res, useTuple);
        co_await lingeringClose(stream);
      }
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
        if (ec == beast::error::timeout) closedAt(*state, "body", peer);
        if (isParseError(ec)) {
          Response res = bare(http::status::bad_request, 11, false);
          stream.expires_after(limits.write);
          co_await http::async_write(stream, res, useTuple);
          co_await lingeringClose(stream);
        }
        co_return;
      }
    }

    http::request<http::string_body>& req = parser.get();
    bool keepAlive = req.keep_alive() && !tooLarge;
    Routed routed = route(req);
    Response res;
    if (routed.answer) {
      res = std::move(*routed.answer);
      keepAlive = keepAlive && res.keep_alive();
      res.keep_alive(keepAlive);
    } else {
      IncomingRequest in = incoming(req, std::move(routed.path), peer);
      if (tooLarge) in.bodyError = fail(wire::bodyTooLarge);
      ResponseWriter w;
      co_await state->handler(w, in);
      res = fromWriter(w, req, keepAlive);
    }

    stream.expires_after(limits.write);
    auto [wec, wn] = co_await http::async_write(stream, res, useTuple);
    if (wec == beast::error::timeout) closedAt(*state, "write", peer);
    if (wec) co_return;
    if (!keepAlive) {
      co_await lingeringClose(stream);
      co_return;
    }
  }
}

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
    // A client first, then room for it: at the cap an idle connection is closed only for
    // someone who is there.
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, useTuple);
    if (!acceptor.is_open()) co_return;
    if (wec) {
      asio::steady_timer pause(acceptor.get_executor(), firstAcceptDelay);
      co_await pause.async_wait(useTuple);
      continue;
    }
    if (table.full()) {
      if (!table.evictOldestIdle() && !capReported) {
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

Result<tcp::acceptor> listenTcp(asio::io_context& ioc, const std::string& address, const std::string& port) {
  // The address as the listener was asked for it, in host:port form like the peers' "ip".
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  const std::string host = bracketed ? address.substr(1, address.size() - 2) : address;
  const std::string hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  Result<unsigned short> number = parsePort(port, hostPort);
  if (!number) return number.failure();

  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), *number);
  if (!host.empty()) {
    // One address only, and only a literal one: a name could resolve to several, or to
    // another address tomorrow, and which one is reachable is what this setting decides.
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return fail(wire::listenFailed(hostPort, wire::notAnAddress));
    endpoint = tcp::endpoint(ip, *number);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);  // IPv4 peers arrive v4-mapped
    } else if (ec == asio::error::address_family_not_supported) {
      endpoint = tcp::endpoint(tcp::v4(), *number);
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail(wire::listenFailed(hostPort, wire::socketFailed(ec.message())));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(wire::listenFailed(hostPort, wire::bindFailed(ec.message())));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(wire::listenFailed(hostPort, wire::listenCallFailed(ec.message())));
  return acceptor;
}

std::function<void()> serve(tcp::acceptor acceptor, Handler handler, logging::Logger& log,
                            std::function<asio::any_io_executor()> connectionExecutor, const ServerLimits& limits) {
  auto executor = acceptor.get_executor();
  auto table = std::make_shared<ConnectionTable>(limits.maxConnections, executor);
  auto state = std::make_shared<const ServerState>(
      ServerState{std::move(handler), logging::Entry(log), std::move(connectionExecutor), limits, table});
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  asio::co_spawn(executor, acceptLoop(listener, state), logging::logTaskEnd(state->log, wire::serverStopped));
  // Closed on the listener's own executor, where the accept loop waits on it.
  return [listener, executor, table] {
    asio::post(executor, [listener, table] {
      boost::system::error_code ignored;
      listener->close(ignored);
      table->wake();
    });
  };
}

}  // namespace skiff::frame
