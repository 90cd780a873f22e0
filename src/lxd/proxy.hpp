#pragma once
// Which HTTP CONNECT proxy, if any, carries the HTTPS connection to a remote.

#include <string>
#include <string_view>

namespace skiff::lxd {

// "host:port" of the proxy for `host`:`port`, or empty for a direct connection.
// `httpsProxy` is "http://host:port" or "host:port"; `noProxy` a comma-separated list of
// hosts, domains (".domain" for subdomains only), IP addresses or networks, each with
// an optional port, or "*". Loopback hosts and "localhost" are never proxied.
std::string proxyFor(std::string_view host, std::string_view port, std::string_view httpsProxy,
                     std::string_view noProxy);

// The same, with HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy) from the environment.
std::string proxyFromEnvironment(std::string_view host, std::string_view port);

}  // namespace skiff::lxd
