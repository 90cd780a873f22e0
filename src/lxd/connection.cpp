/*
 * Turns the default remote of a configuration into connection arguments, and those into a
 * connected Server. connectionArgs settles what can be judged without the network: the remote must
 * exist and be private, the TLS files must be readable, and the address chooses between Unix
 * socket and HTTPS. connectDefaultRemote then blocks until the connection attempt has ended.
 */
#include "lxd/connection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/host_port.hpp"
#include "lxd/proxy.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace {

constexpr std::string_view kDefaultHttpsPort = "8443";

// The file's text, empty when nothing is there; a file that is there but cannot be
// read is a failure, not a silent absence.
Result<std::string> readOptional(const std::string& path) {
  struct stat info{};
  // lstat looks at a link itself, so a dangling link counts as present and fails in the read.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::string();
  return readConfigFile(path);
}

std::string defaultSocket() {
  const char* dir = std::getenv("LXD_DIR");
  return std::string(dir && *dir ? dir : "/var/lib/lxd") + "/unix.socket";
}

// "https://host:port", "https://[v6]:port", either without the port, or without the scheme.
Result<void> setHttpsAddress(std::string_view addr, ConnectionArgs& args) {
  auto rest = addr;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) != "https") return fail(wire::unsupportedRemoteAddress(addr));
    rest.remove_prefix(scheme + 3);
  }
  // Drops path, query and fragment: "box:9443/x" leaves "box:9443". With none of them the search
  // gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto split = splitHostPort(rest);
  if (!split || split->host.empty()) return fail(wire::invalidRemoteAddress(addr));
  auto& [host, port] = *split;
  args.httpsHost = host;
  args.httpsPort = port.empty() ? std::string(kDefaultHttpsPort) : port;
  return {};
}

}  // namespace

Result<ConnectionArgs> connectionArgs(const Config& conf) {
  auto found = conf.remotes.find(conf.defaultRemote);
  if (found == conf.remotes.end()) return fail(wire::noSuchRemote(conf.defaultRemote));
  const Remote& remote = found->second;
  if (remote.isPublic || remote.protocol == "simplestreams") return fail(wire::notPrivate);

  ConnectionArgs args;
  args.userAgent = conf.userAgent;
  struct Material {
    std::string name;
    std::string* into;
  };
  // Read before the address is looked at, so an unreadable file fails a Unix socket remote too.
  for (auto [name, into] : {Material{"client.crt", &args.tls.clientCert}, Material{"client.key", &args.tls.clientKey},
                            Material{"client.ca", &args.tls.clientCA},
                            Material{"servercerts/" + conf.defaultRemote + ".crt", &args.tls.serverCert}}) {
    auto text = readOptional(conf.configDir + "/" + name);
    if (!text) return text.failure();
    *into = std::move(text).value();
  }

  std::string_view addr = remote.addr;
  if (addr.starts_with("unix:")) {
    addr.remove_prefix(5);
    if (addr.starts_with("//")) addr.remove_prefix(2);
    args.unixSocket = addr.empty() ? defaultSocket() : std::string(addr);
    return args;
  }

  // Only HTTPS gets this far, so a socket needs no certificate.
  if (args.tls.clientCert.empty() || args.tls.clientKey.empty()) return fail(wire::missingClientCertificate);
  if (auto set = setHttpsAddress(addr, args); !set) return set.failure();
  // Must follow setHttpsAddress, which fills in the host and port used here.
  args.proxy = proxyFromEnvironment(args.httpsHost, args.httpsPort);
  return args;
}

Result<std::shared_ptr<Server>> connectDefaultRemote(const Config& conf) {
  auto args = connectionArgs(conf);
  if (!args) return args.failure();
  try {
    return runBlocking(Server::connect(std::move(args).value()));
  } catch (const std::exception& e) {
    // Start-up is the edge: whatever escapes the client is still this failure.
    return fail(e.what());
  }
}

}  // namespace skiff::lxd
