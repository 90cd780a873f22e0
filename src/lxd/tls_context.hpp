#pragma once
// The OpenSSL client context of an HTTPS connection to the daemon, built once from the
// TLS material and only read afterwards (OpenSSL allows sharing it between threads).

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "lxd/connection_args.hpp"

namespace skiff::lxd {

struct TlsContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  // The name the server's certificate must carry (and the SNI name when it is not an IP).
  std::string serverName;
};

// `host` is the address's host, the expected name unless a pinned certificate names another.
Result<TlsContext> makeTlsContext(const TlsArgs& tls, const std::string& host);

}  // namespace skiff::lxd
