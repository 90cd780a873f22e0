#pragma once
// The HTTP/1.1 server: an accept loop that hands each connection to a coroutine of its own
// (frame/session), requests of a connection answered in order, a router in front of the
// handler for "*" and unclean paths (frame/router). Listeners come from frame/listener.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "frame/listener.hpp"
#include "frame/request.hpp"
#include "logging/logger.hpp"

namespace skiff::frame {

// Bodies above this reach the handler with IncomingRequest::bodyError set, and the
// connection closes after the answer.
constexpr std::size_t maxBodyBytes = 1 << 20;

// What a client may hold: clients that connect and then send or read slowly, or not at
// all, are closed at these limits, so that they cannot keep real ones out.
struct ServerLimits {
  std::size_t maxConnections = 1024;  // open client connections at once
  // From the first byte of a request to the end of its header.
  std::chrono::seconds header{10};
  // From the end of the header to the end of the body.
  std::chrono::seconds body{60};
  // Waiting for a request: after connecting (nothing sent yet) and between keep-alive requests.
  std::chrono::seconds idle{60};
  // Sending one answer.
  std::chrono::seconds write{60};
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const IncomingRequest&)>;

// Accepts connections on `acceptor` for ever, each served by `handler` on an executor from
// `connectionExecutor`, which must be run by one thread at a time. Failures that escape a
// connection are logged through `log`, never fatal. At `limits.maxConnections` a new
// client takes the place of the connection idle longest, else of the slowest stalled one
// (frame/connection_table); when none may go it waits in the listen backlog. Gives the way
// to stop accepting (callable from any thread): idle connections close then, and those in
// a request end after its answer, which says "Connection: close".
std::function<void()> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler, logging::Logger& log,
                            std::function<boost::asio::any_io_executor()> connectionExecutor,
                            const ServerLimits& limits);

}  // namespace skiff::frame
