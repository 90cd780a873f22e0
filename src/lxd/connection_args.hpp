#pragma once
// Where and how to reach one LXD daemon.

#include <string>

namespace skiff::lxd {

struct TlsArgs {
  // PEM texts; empty when the file was absent.
  std::string clientCert;
  std::string clientKey;
  std::string clientCA;    // replaces the system's trusted roots
  std::string serverCert;  // pinned: trusted, and its first DNS name is the expected server name
};

struct ConnectionArgs {
  std::string userAgent = "LXD 2.17";

  // Plain HTTP over this Unix socket when non-empty; HTTPS to httpsHost:httpsPort otherwise.
  std::string unixSocket;
  std::string httpsHost;
  std::string httpsPort;
  TlsArgs tls;

  // How long the daemon may stay silent within one request (the handshake, each write, each
  // read of a body) before the request fails: a dead daemon must never hold a caller for good.
  int idleLimitSeconds = 60;

  // "host:port" of an HTTP CONNECT proxy for the HTTPS connection; empty for none.
  // The caller has already applied NO_PROXY and the loopback rule.
  std::string proxy;
};

}  // namespace skiff::lxd
