// What a job may have left of itself on the daemon: operations on its copy still under way,
// and the command output recorded on the daemon's host.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "lxd/api_path.hpp"
#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// Whether an operation record names `resource` ("/1.0/instances/<name>") among its resources.
bool names(const json::object& operation, const std::string& instance) {
  const auto* resources = operation.if_contains("resources");
  if (!resources || !resources->is_object()) return false;
  for (const auto& kind : resources->get_object()) {
    if (!kind.value().is_array()) continue;
    for (const auto& url : kind.value().get_array()) {
      if (!url.is_string()) continue;
      std::string_view path = url.get_string();
      // The daemon may add "?project=..." to a resource's URL.
      path = path.substr(0, path.find('?'));
      if (path == "/1.0/instances/" + instance || path == "/1.0/containers/" + instance) return true;
    }
  }
  return false;
}

// A command run in the instance: it may run for as long as the command does, and a stop ends
// it, so nothing waits for it.
bool isExec(const json::object& operation) {
  const auto* description = operation.if_contains("description");
  if (description && description->is_string() && description->get_string() == "Executing command") return true;
  const auto* metadata = operation.if_contains("metadata");
  return metadata && metadata->is_object() && metadata->get_object().contains("command");
}

}  // namespace

awaitable<Result<std::vector<std::string>>> Server::pendingOperationsOf(std::string name) {
  auto reply = co_await query(*impl_->transport, http::verb::get, "/1.0/operations?recursion=1");
  if (!reply) co_return reply.failure();
  std::vector<std::string> ids;
  const json::object* byStatus = reply->metadata.if_object();
  if (!byStatus) co_return ids;
  for (const char* status : {"running", "pending"}) {
    const auto* list = byStatus->if_contains(status);
    if (!list || !list->is_array()) continue;
    for (const auto& entry : list->get_array()) {
      const json::object* operation = entry.if_object();
      if (!operation || !names(*operation, name) || isExec(*operation)) continue;
      if (const auto* id = operation->if_contains("id"); id && id->is_string()) ids.emplace_back(id->get_string());
    }
  }
  co_return ids;
}

awaitable<Result<std::vector<std::string>>> Server::recordedOutputOf(std::string name) {
  auto reply = co_await queryIfFound(*impl_->transport, "/1.0/instances/" + encodeComponent(name) + "/logs");
  if (!reply) co_return reply.failure();
  std::vector<std::string> paths;
  if (!*reply || !(*reply)->metadata.is_array()) co_return paths;
  for (const auto& entry : (*reply)->metadata.get_array()) {
    if (!entry.is_string()) continue;
    std::string_view path = entry.get_string();
    std::string_view file = path.substr(path.rfind('/') + 1);
    // exec_<operation>.stdout and .stderr: what an exec with recorded output leaves.
    if (file.substr(0, 5) == "exec_") paths.emplace_back(path);
  }
  co_return paths;
}

awaitable<void> Server::deleteRecordedFiles(std::vector<std::string> paths) {
  json::object output;
  for (std::size_t i = 0; i < paths.size(); ++i) output[std::to_string(i)] = paths[i];
  co_await lxd::deleteRecordedOutput(impl_->transport, std::move(output));
}

}  // namespace skiff::lxd
