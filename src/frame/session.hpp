#pragma once
// One client connection: its requests read in order under the server's limits, routed,
// handed to the handler and answered; closed at a limit with a line that says which.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/connection_table.hpp"
#include "frame/request.hpp"
#include "frame/server_limits.hpp"
#include "logging/entry.hpp"

namespace skiff::frame {

// What every connection of one listener shares.
struct ServerState {
  Handler handler;
  logging::Entry log;
  std::function<boost::asio::any_io_executor()> connectionExecutor;
  ServerLimits limits;
  std::shared_ptr<ConnectionTable> table;
};

// Serves `socket` until it closes or a limit closes it; leaves `slot` in the table however
// it ends.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<ConnectionTable::Slot> slot,
                                             std::shared_ptr<const ServerState> state);

}  // namespace skiff::frame
