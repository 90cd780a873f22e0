#include "frame/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <string_view>

#include <boost/asio/ip/v6_only.hpp>

#include "base/wire_texts.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// ":port" resolved as a TCP listener would: a decimal port, or a service name. The
// failure's text is the cause alone.
Result<unsigned short> parsePort(const std::string& port) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) return fail(wire::invalidPort);
    return static_cast<unsigned short>(value);
  }
  // Start-up runs on one thread, so the non-reentrant lookup is safe here.
  if (servent* s = ::getservbyname(port.c_str(), "tcp")) return static_cast<unsigned short>(ntohs(s->s_port));
  return fail(wire::unknownPort);
}

}  // namespace

Result<tcp::acceptor> bindListener(asio::io_context& ioc, tcp::endpoint endpoint, bool everyAddress) {
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (everyAddress) {
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);  // IPv4 peers arrive v4-mapped
    } else if (ec == asio::error::address_family_not_supported) {
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail(wire::socketFailed(ec.message()));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(wire::bindFailed(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(wire::listenCallFailed(ec.message()));
  return acceptor;
}

Result<tcp::acceptor> listenTcp(asio::io_context& ioc, const std::string& address, const std::string& port) {
  // The address as the listener was asked for it, in host:port form like the peers' "ip".
  // Only brackets that enclose the whole address are dropped, and any host with a colon
  // is shown in brackets, so the text shows a malformed setting as it was given.
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  const std::string host = bracketed ? address.substr(1, address.size() - 2) : address;
  const std::string hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto failed = [&hostPort](std::string_view cause) { return fail(wire::listenFailed(hostPort, cause)); };
  Result<unsigned short> number = parsePort(port);
  if (!number) return failed(number.failure().text);

  tcp::endpoint endpoint(tcp::v6(), *number);
  if (!host.empty()) {
    // One address only, and only a literal one: a name could resolve to several, or to
    // another address tomorrow, and which one is reachable is what this setting decides.
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return failed(wire::notAnAddress);
    endpoint = tcp::endpoint(ip, *number);
  }
  auto acceptor = bindListener(ioc, endpoint, host.empty());
  if (!acceptor) return failed(acceptor.failure().text);
  return acceptor;
}

}  // namespace skiff::frame
