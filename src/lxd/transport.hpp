#pragma once
// The way to one daemon: plain HTTP over its Unix socket, or HTTPS with a client certificate
// (optionally through an HTTP CONNECT proxy). Every request gets a connection of its own and
// asks the daemon to close it, so nothing here changes after construction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/result.hpp"
#include "lxd/connection_args.hpp"
#include "lxd/tls_context.hpp"

namespace skiff::lxd {

class PacedBody;  // lxd/paced_body.hpp

using Seconds = std::chrono::seconds;

// How long one connect attempt to one address may take.
inline constexpr Seconds kConnectLimit{10};

// One request whose response header has arrived; its body follows through readSome.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const boost::beast::http::response_header<>& header() const = 0;
  // Up to into.size() body bytes; 0 once the body has ended. Each call waits at most the
  // exchange's idle limit, however long the whole body takes.
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer into) = 0;
  // The body for a reader on a thread of its own (lxd/paced_body.hpp), owned by this exchange:
  // only a body of known length over the Unix socket, not yet begun; none otherwise. Once
  // taken, the body is read only through it. pacedLength says beforehand whether there is one,
  // and how long it is.
  virtual std::optional<std::uint64_t> pacedLength() const { return std::nullopt; }
  virtual PacedBody* paced() { return nullptr; }
};

class WebSocket;  // lxd/websocket.hpp

class Transport {
 public:
  // Builds the TLS context for an HTTPS address; fails on bad TLS material.
  static Result<std::shared_ptr<const Transport>> make(ConnectionArgs args);

  // Sends one request on a fresh connection, follows redirects with the same headers, and
  // reads the response header. `target` is an API path with its query ("/1.0/...").
  // `extraWait` lengthens the idle limit of this request (a long poll is silent by design);
  // `headers` are sent as well (a Range, say).
  boost::asio::awaitable<Result<std::unique_ptr<Exchange>>> send(boost::beast::http::verb method,
                                                                 std::string target, std::string body,
                                                                 Seconds extraWait = Seconds{0},
                                                                 boost::beast::http::fields headers = {}) const;

  // Opens a WebSocket to `target` (an operation's "/1.0/operations/<id>/websocket?secret=...")
  // on a connection of its own; its reads wait at most the idle limit.
  boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> openWebSocket(std::string target) const;

  // The URL a target stands for, for failure texts.
  std::string url(const std::string& target) const;
  Seconds idleLimit() const { return Seconds{args_.idleLimitSeconds}; }

 private:
  explicit Transport(ConnectionArgs args) : args_(std::move(args)) {}

  // The daemon's name in a request's Host and in a URL: "unix.socket" over the socket.
  std::string host() const;
  // "Get", "Post", ...: how failure texts name the request, as the daemon's own client does.
  static std::string methodWord(boost::beast::http::verb method);

  ConnectionArgs args_;
  TlsContext tls_;  // unused over the Unix socket
};

}  // namespace skiff::lxd
