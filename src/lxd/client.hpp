#pragma once
// The service's one connection to its LXD daemon, made once at start-up.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "lxd/config.hpp"
#include "lxd/server.hpp"

namespace skiff::lxd {

struct Client {
  Config config;
  std::shared_ptr<Server> server;
  std::string version;  // "environment"."server_version"

  // The server's containers by exact name, listed afresh on every call.
  boost::asio::awaitable<Result<std::map<std::string, boost::json::object>>> getContainers() const;
  CopyArgs copyArgs() const;
};

// Loads the lxc client configuration and connects to its default remote.
// Every failure is a fatal line through the start-up logger (exit status 1).
Client initClient();

}  // namespace skiff::lxd
