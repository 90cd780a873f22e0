#include "lxd/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/host_port.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Network errors come back as values in the tuple, so the tunnel code can turn them into a Failure
// instead of throwing.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto address = parseAddress(host);
  return address && address->is_loopback();
}

// Lowercases the entry but not the host, which must arrive lowercase.
bool entryMatches(std::string_view entryText, const std::string& host, std::string_view port) {
  auto entry = lower(entryText);
  if (entry == "*") return true;

  // A network: "10.0.0.0/8" or "fd00::/8".
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto address = parseAddress(host);
    // A host name does not match a network entry, since it is not resolved.
    if (!address) return false;
    boost::system::error_code ec;
    if (address->is_v4()) {
      auto net = ip::make_network_v4(entry, ec);
      return !ec && (ip::network_v4(address->to_v4(), net.prefix_length()).canonical() == net.canonical());
    }
    auto net = ip::make_network_v6(entry, ec);
    return !ec && (ip::network_v6(address->to_v6(), net.prefix_length()).canonical() == net.canonical());
  }

  auto [entryHost, entryPort] = splitHostPort(entry).value_or(HostPort{entry, ""});
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto entryAddress = parseAddress(entryHost)) {
    auto address = parseAddress(host);
    // Compared as addresses, so different spellings of one IPv6 address are equal.
    return address && *address == *entryAddress;
  }
  // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
  // itself.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.empty()) return false;
  if (entryHost.front() == '.') return host.size() > entryHost.size() && host.ends_with(entryHost);
  // A plain domain matches itself and its subdomains.
  return host == entryHost || host.ends_with("." + entryHost);
}

// "host:port" from "http://host:port", "host:port" or either without the port.
std::string proxyAddress(std::string_view value) {
  std::string defaultPort = "80";
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) {
    if (lower(value.substr(0, scheme)) == "https") defaultPort = "443";
    value.remove_prefix(scheme + 3);
  }
  // Cut before looking for '@', so that one in a path or query is not taken for the end of
  // credentials.
  value = value.substr(0, value.find_first_of("/?#"));
  // The last '@' counts, so a password may contain one.
  if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);  // credentials
  auto [host, port] = splitHostPort(value).value_or(HostPort{std::string(value), ""});
  if (host.empty()) return {};
  return joinHostPort(host, port.empty() ? defaultPort : port);
}

// An empty uppercase variable falls through to the lowercase one. The view points into the
// environment's own storage, so use it before the environment changes.
std::string_view environment(const char* upper, const char* lowerName) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lowerName);
  return value ? value : "";
}

}  // namespace

std::string proxyFor(std::string_view hostText, std::string_view port, std::string_view httpsProxy,
                     std::string_view noProxy) {
  httpsProxy = trim(httpsProxy);
  if (httpsProxy.empty()) return {};
  auto host = lower(hostText);
  if (isLoopback(host)) return {};
  std::size_t start = 0;
  // With "a,b" start goes 0, 2, 4 and the loop ends past size 3; empty entries are skipped.
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    auto entry = trim(noProxy.substr(start, comma - start));
    start = comma + 1;
    if (!entry.empty() && entryMatches(entry, host, port)) return {};
  }
  return proxyAddress(httpsProxy);
}

std::string proxyFromEnvironment(std::string_view host, std::string_view port) {
  return proxyFor(host, port, environment("HTTPS_PROXY", "https_proxy"), environment("NO_PROXY", "no_proxy"));
}

asio::awaitable<Result<void>> openTunnel(beast::tcp_stream& proxy, std::string target, std::string userAgent,
                                         std::chrono::seconds idleLimit) {
  http::request<http::empty_body> request{http::verb::connect, target, 11};
  request.set(http::field::host, target);
  request.set(http::field::user_agent, userAgent);
  proxy.expires_after(idleLimit);
  auto [wec, written] = co_await http::async_write(proxy, request, tuple);
  if (wec) co_return fail(wire::proxyConnectFailed(wec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT answer has no body: the tunnel follows
  auto [rec, read] = co_await http::async_read_header(proxy, buffer, parser, tuple);
  if (rec) co_return fail(wire::proxyConnectFailed(rec.message()));
  if (parser.get().result_int() != 200)
    co_return fail(wire::proxyConnectFailed(wire::statusLine(parser.get().result_int(), parser.get().reason())));
  proxy.expires_never();
  co_return Result<void>{};
}

HostPort proxyEndpoint(const std::string& proxy) {
  auto split = splitHostPort(proxy).value_or(HostPort{proxy, ""});
  if (split.port.empty()) split.port = "3128";
  return split;
}

}  // namespace skiff::lxd
