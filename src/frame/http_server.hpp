#pragma once
// The HTTP/1.1 server: an accept loop that hands each connection to a coroutine of its own
// (frame/session), requests of a connection answered in order, a router in front of the
// handler for "*" and unclean paths (frame/router). Listeners come from frame/listener.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/request.hpp"
#include "frame/server_limits.hpp"
#include "logging/logger.hpp"

namespace skiff::frame {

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
