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

}  // namespace dial
}  // namespace skiff::lxd
