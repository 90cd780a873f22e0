/*
 * Builds the value through which the service talks to its daemon: the configuration comes first,
 * then the connection made from it, then a blocking request for the server record, of which just
 * the version string is kept. That version later decides in copyArgs whether a copy leaves the
 * snapshots out.
 */
#include "lxd/client.hpp"

#include <exception>

#include "base/run_blocking.hpp"
#include "base/wire_texts.hpp"
#include "lxd/connection.hpp"
#include "lxd/version.hpp"

namespace skiff::lxd {

CopyArgs Client::copyArgs() const {
  CopyArgs args;
  args.name = "";
  args.live = false;
  // Older servers cannot copy a container without its snapshots.
  args.containerOnly = compareVersions(version, "2.17") >= 0;
  args.mode = "pull";
  return args;
}

Result<Client, SetupFailure> connectClient() {
  Client client;
  auto config = loadConfig();
  if (!config) return config.failure();
  client.config = std::move(config).value();
  auto server = connectDefaultRemote(client.config);
  if (!server) return SetupFailure{wire::unableToGetServer, server.failure()};
  client.server = std::move(server).value();

  // runBlocking can throw as well as return a failure; both land in `record`, so the one check
  // after the try covers them.
  Result<boost::json::object> record = fail("");
  try {
    record = runBlocking(client.server->getServer());
  } catch (const std::exception& e) {
    record = fail(e.what());
  }
  if (!record) return SetupFailure{wire::unreadableEnvironment, record.failure()};

  // A record without a string version is not a failure: `version` then stays empty.
  if (auto* environment = record->if_contains("environment"); environment && environment->is_object()) {
    if (auto* version = environment->as_object().if_contains("server_version"); version && version->is_string()) {
      client.version = version->get_string();
    }
  }
  return client;
}

}  // namespace skiff::lxd
