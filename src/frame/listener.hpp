#pragma once
// Opening TCP listeners: the main port and the metrics port open, bind and listen the same
// way, with the same failure texts.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace skiff::frame {

// Opens, binds and listens on `endpoint`. With `everyAddress` the endpoint is IPv6's any
// address and IPv4 peers arrive on it v4-mapped; where the host has no IPv6, IPv4's any
// address instead. The failure's text names the call that failed and the system's message.
Result<boost::asio::ip::tcp::acceptor> bindListener(boost::asio::io_context& ioc,
                                                    boost::asio::ip::tcp::endpoint endpoint,
                                                    bool everyAddress = false);

// Listens on TCP port `port` of `address`, an IP literal (an IPv6 one may be bracketed), or
// of every local address when `address` is empty (":" + port): IPv6 with IPv4-mapped peers
// where the host has IPv6, else IPv4. The failure's text is the listener's error.
Result<boost::asio::ip::tcp::acceptor> listenTcp(boost::asio::io_context& ioc, const std::string& address,
                                                 const std::string& port);

}  // namespace skiff::frame
