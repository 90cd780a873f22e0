#pragma once
// Opening a connection to the daemon: what a request and a WebSocket both start from.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.hpp"
#include "lxd/connection_args.hpp"
#include "lxd/tls_context.hpp"

namespace skiff::lxd {

using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

namespace dial {

// Connects to the daemon's Unix socket, within kConnectLimit.
boost::asio::awaitable<Result<std::unique_ptr<UnixStream>>> openUnix(std::string path);
// Connects to the HTTPS address (through the proxy, if any) and completes the handshake,
// the server checked against the TLS material.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> openTls(ConnectionArgs args, TlsContext tls);

// Connects the way the daemon is reached, over its Unix socket or HTTPS, and hands what the
// opening gave (the stream, or the failure) to `start`, a function object that takes either
// stream type: the one place that tells the two ways apart. `args` and `tls` are the
// transport's, which outlives every request made through it.
template <class Started, class Start>
boost::asio::awaitable<Started> openThen(const ConnectionArgs& args, const TlsContext& tls, Start start) {
  if (!args.unixSocket.empty()) {
    auto opened = co_await openUnix(args.unixSocket);
    co_return co_await start(std::move(opened));
  }
  auto opened = co_await openTls(args, tls);
  co_return co_await start(std::move(opened));
}

}  // namespace dial
}  // namespace skiff::lxd
