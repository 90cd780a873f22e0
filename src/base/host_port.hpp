#pragma once
// "host:port" as remote addresses, proxy settings, NO_PROXY entries and METRICS_ADDRESS
// write it: one reading for all of them, with the metrics listener's stricter rule named.

#include <optional>
#include <string>
#include <string_view>

namespace skiff {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // empty when none was given
};

// "host", "host:port", "[v6]" or "[v6]:port". A bare IPv6 address ("fd00::1") has no port:
// only brackets set one off. Nothing for a "[" that is never closed.
std::optional<HostPort> splitHostPort(std::string_view text);

// The same, where a port must be given ("host:port", "[v6]:port" or ":port" for every
// local address): nothing when there is none.
std::optional<HostPort> splitHostAndPort(std::string_view text);

// "host:port", with an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace skiff
