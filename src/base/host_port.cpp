/*
 * Splits and joins address text by its colons and brackets alone; neither host nor port is
 * checked, so "a:b" gives port "b".
 */
#include "base/host_port.hpp"

namespace skiff {

std::optional<HostPort> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(close + 1);
    return HostPort{std::string(text.substr(1, close - 1)), rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
  }
  auto colon = text.find(':');
  // A second colon marks bare IPv6, so "fd00::1" stays whole instead of being cut at its first
  // colon.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return HostPort{std::string(text), ""};
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<HostPort> splitHostAndPort(std::string_view text) {
  auto split = splitHostPort(text);
  if (!split || split->port.empty()) return std::nullopt;
  return split;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // Finding a colon first also proves the host non-empty, which front() needs.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace skiff
