#include "lxd/client.hpp"

#include <exception>

#include "logging/entry.hpp"
#include "lxd/connection.hpp"
#include "lxd/version.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {

boost::asio::awaitable<Result<std::map<std::string, boost::json::object>>> Client::getContainers() const {
  auto listed = co_await server->getContainers();
  if (!listed) co_return listed.failure();
  std::map<std::string, boost::json::object> byName;
  for (auto& entry : *listed) {
    auto* record = entry.if_object();
    if (record == nullptr) continue;
    auto* name = record->if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    std::string key(name->get_string());
    byName.insert_or_assign(std::move(key), std::move(*record));
  }
  co_return byName;
}

CopyArgs Client::copyArgs() const {
  CopyArgs args;
  args.name = "";
  args.live = false;
  // Older servers cannot copy a container without its snapshots.
  args.containerOnly = compareVersions(version, "2.17") >= 0;
  args.mode = "pull";
  return args;
}

Client initClient() {
  Client client;
  client.config = loadConfig();
  client.server = getServer(client.config);

  auto fatal = [](std::string error) {
    logging::Entry(logging::startupLogger()).fatal(wire::unreadableEnvironment, {{"error", fail(std::move(error))}});
  };
  Result<boost::json::object> record = fail("");
  try {
    record = runBlocking(client.server->getServer());
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  if (!record) fatal(record.failure().text);

  if (auto* environment = record->if_contains("environment"); environment && environment->is_object()) {
    if (auto* version = environment->as_object().if_contains("server_version"); version && version->is_string()) {
      client.version = version->get_string();
    }
  }
  return client;
}

}  // namespace skiff::lxd
