#pragma once
// Reaching the configuration's default remote.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/run_blocking.hpp"
#include "lxd/config.hpp"
#include "lxd/connection_args.hpp"
#include "lxd/server.hpp"

namespace skiff::lxd {

// How to reach the default remote: its Unix socket, or its HTTPS address with the TLS
// material of the configuration directory and the proxy. Connects to nothing.
Result<ConnectionArgs> connectionArgs(const Config& conf);

// Connects to the default remote and reads its server record.
Result<std::shared_ptr<Server>> connectDefaultRemote(const Config& conf);

}  // namespace skiff::lxd
