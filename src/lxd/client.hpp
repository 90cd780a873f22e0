#pragma once
// The service's one connection to its LXD daemon, made once at start-up.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "lxd/config.hpp"
#include "lxd/server.hpp"

namespace skiff::lxd {

struct Client {
  Config config;
  std::shared_ptr<Server> server;
  std::string version;  // "environment"."server_version"

  // How this server copies a container; the caller names the copy.
  CopyArgs copyArgs() const;
};

// Loads the lxc client configuration, connects to its default remote and reads the
// server's environment, in that order; the first failure ends it. Writes nothing: the
// caller decides what a failure means for the process.
Result<Client, SetupFailure> connectClient();

}  // namespace skiff::lxd
