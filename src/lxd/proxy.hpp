#pragma once
// The HTTP CONNECT proxy of an HTTPS connection to a remote: which one, if any, and the
// tunnel through it.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.hpp"
#include "base/host_port.hpp"

namespace skiff::lxd {

// "host:port" of the proxy for `host`:`port`, or empty for a direct connection.
// `httpsProxy` is "http://host:port" or "host:port"; `noProxy` a comma-separated list of
// hosts, domains (".domain" for subdomains only), IP addresses or networks, each with
// an optional port, or "*". Loopback hosts and "localhost" are never proxied.
std::string proxyFor(std::string_view host, std::string_view port, std::string_view httpsProxy,
                     std::string_view noProxy);

// The same, with HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy) from the environment.
std::string proxyFromEnvironment(std::string_view host, std::string_view port);

// Where to connect for a proxy named "host:port" (port 3128 when it names none).
HostPort proxyEndpoint(const std::string& proxy);

// Asks the proxy at the other end of an open connection for a tunnel to `target` ("host:port").
boost::asio::awaitable<Result<void>> openTunnel(boost::beast::tcp_stream& proxy, std::string target,
                                                std::string userAgent, std::chrono::seconds idleLimit);

}  // namespace skiff::lxd
