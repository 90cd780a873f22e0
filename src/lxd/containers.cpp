// The containers: listing, reading one, copying, changing state.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;

bool isRunning(const json::object& container) {
  const auto* status = container.if_contains("status");
  return status && status->is_string() && status->get_string() == "Running";
}
using boost::asio::awaitable;

awaitable<Result<std::map<std::string, json::object>>> Server::getContainers() {
  std::string target = ApiPath{"containers"}.with("recursion", "1").target();
  auto reply = co_await query(*impl_->transport, http::verb::get, std::move(target));
  if (!reply) co_return reply.failure();
  if (!reply->metadata.is_array()) co_return fail(wire::listingNotList);
  std::map<std::string, json::object> byName;
  for (auto& entry : reply->metadata.get_array()) {
    auto* record = entry.if_object();
    if (record == nullptr) continue;
    auto* name = record->if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    std::string key(name->get_string());
    byName.insert_or_assign(std::move(key), std::move(*record));
  }
  co_return byName;
}

awaitable<Result<std::optional<json::object>>> Server::getContainer(std::string name) {
  std::string target = ApiPath{"containers", name}.target();
  auto reply = co_await queryIfFound(*impl_->transport, std::move(target));
  if (!reply) co_return reply.failure();
  if (!*reply) co_return std::optional<json::object>();
  if (!(*reply)->metadata.is_object()) co_return fail(wire::containerRecordNotObject);
  co_return std::optional<json::object>(std::move((*reply)->metadata.get_object()));
}

namespace {

// An absent or malformed extension list counts as not having the extension.
bool hasExtension(const json::object& server, std::string_view name) {
  const json::value* extensions = server.if_contains("api_extensions");
  if (!extensions || !extensions->is_array()) return false;
  for (const json::value& e : extensions->get_array())
    if (e.is_string() && e.get_string() == name) return true;
  return false;
}

// Null is treated like an absent member. The result is a copy, so the source record stays
// unchanged.
json::value memberOr(const json::object& record, std::string_view key, json::value fallback) {
  const json::value* v = record.if_contains(key);
  return v && !v->is_null() ? *v : fallback;
}

}  // namespace

awaitable<Result<Operation>> Server::copyContainer(const json::object& source, CopyArgs args) {
  if (args.containerOnly && !hasExtension(impl_->record, "container_only_migration"))
    co_return fail(wire::missingMigration);

  json::value config = memberOr(source, "config", json::object());
  std::string baseImage;
  if (const json::object* c = config.if_object())
    if (const json::value* v = c->if_contains("volatile.base_image"); v && v->is_string()) baseImage = v->get_string();

  json::object body;
  body["architecture"] = memberOr(source, "architecture", "");
  body["config"] = std::move(config);
  body["devices"] = memberOr(source, "devices", json::object());
  body["ephemeral"] = memberOr(source, "ephemeral", false);
  body["profiles"] = memberOr(source, "profiles", json::array());  // always a list, never null
  body["stateful"] = memberOr(source, "stateful", false);
  body["description"] = memberOr(source, "description", "");
  body["name"] = args.name;
  body["source"] = json::object{{"type", "copy"},
                                {"source", memberOr(source, "name", "")},
                                {"base-image", baseImage},
                                {"container_only", args.containerOnly}};

  std::string target = ApiPath{"containers"}.target();
  json::value bodyValue = std::move(body);
  co_return co_await queryOperation(*impl_, http::verb::post, std::move(target), std::move(bodyValue));
}

awaitable<Result<Operation>> Server::updateContainerState(std::string name, ContainerStatePut state) {
  json::object body{{"action", state.action},
                    {"timeout", state.timeout},
                    {"force", state.force},
                    {"stateful", state.stateful}};
  std::string target = ApiPath{"containers", name, "state"}.target();
  json::value bodyValue = std::move(body);
  co_return co_await queryOperation(*impl_, http::verb::put, std::move(target), std::move(bodyValue));
}

awaitable<Result<Operation>> Server::deleteContainer(std::string name) {
  std::string target = ApiPath{"containers", name}.target();
  co_return co_await queryOperation(*impl_, http::verb::delete_, std::move(target));
}

}  // namespace skiff::lxd
