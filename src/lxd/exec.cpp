// Running a command in a container, its output recorded by the daemon.
//
// The output is not streamed over WebSockets: under load the daemon drops a stream's
// connection right after its end-of-stream message, and a reader can lose what was still
// buffered. Recorded output is read whole over plain HTTP after the operation has ended.

#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

std::string pathOf(const json::object& output, std::string_view fd) {
  const json::value* path = output.if_contains(fd);
  return path && path->is_string() ? std::string(path->get_string()) : std::string();
}

// Streams one recorded file into a sink, chunk by chunk.
awaitable<Result<void>> streamInto(std::shared_ptr<const Transport> transport, std::string path, Sink sink) {
  std::string noBody;
  auto exchange = co_await transport->send(http::verb::get, path, std::move(noBody));
  if (!exchange) co_return exchange.failure();
  if (const unsigned status = (*exchange)->header().result_int(); status != 200) {
    const std::string url = transport->url(path);
    co_return co_await refusalOf(**exchange, url, wire::failedToFetch(url, std::to_string(status)));
  }
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    auto n = co_await (*exchange)->readSome(boost::asio::buffer(chunk));
    if (!n) co_return fail(wire::withCause(transport->url(path), n.failure().text));
    if (*n == 0) co_return Result<void>{};
    if (sink) sink(std::string_view(chunk.data(), *n));
  }
}

}  // namespace

const json::object* recordedOutput(const json::object& record) {
  const json::value* metadata = record.if_contains("metadata");
  if (!metadata || !metadata->is_object()) return nullptr;
  const json::value* output = metadata->get_object().if_contains("output");
  return output ? output->if_object() : nullptr;
}

awaitable<void> deleteRecordedOutput(std::shared_ptr<const Transport> transport, json::object output) {
  for (const auto& entry : output) {
    if (!entry.value().is_string() || entry.value().get_string().empty()) continue;
    std::string target(entry.value().get_string());
    auto deleted = co_await query(*transport, http::verb::delete_, std::move(target));
    (void)deleted;  // best effort: a failed delete changes nothing the caller is told
  }
}

std::optional<int> execReturn(const Operation& finished) {
  const json::value* metadata = finished.record.if_contains("metadata");
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const json::value* code = metadata->get_object().if_contains("return");
  if (!code || !code->is_number()) return std::nullopt;
  return static_cast<int>(code->to_number<std::int64_t>());
}

awaitable<Result<Operation>> Server::execContainer(std::string name, ExecRequest request) {
  json::array command;
  for (const auto& word : request.command) command.emplace_back(word);
  json::object environment;
  for (const auto& [key, value] : request.environment) environment[key] = value;
  json::object body{{"command", std::move(command)},
                    {"environment", std::move(environment)},
                    {"wait-for-websocket", false},
                    {"interactive", request.interactive},
                    {"width", request.width},
                    {"height", request.height},
                    {"record-output", true}};
  std::string target = "/1.0/containers/" + encodeComponent(name) + "/exec";
  json::value bodyValue = std::move(body);
  auto reply = co_await query(*impl_->transport, http::verb::post, std::move(target), std::move(bodyValue));
  if (!reply) co_return reply.failure();
  co_return startedOperation(*impl_, *reply);
}

awaitable<Result<void>> Server::readExecOutput(const Operation& finished, Sink out, Sink err) {
  const json::object* output = recordedOutput(finished.record);
  if (!output) co_return fail(wire::noRecordedOutput);
  // The daemon names the files by absolute API paths (/1.0/instances/...): use them as given.
  const std::string outPath = pathOf(*output, "1");
  const std::string errPath = pathOf(*output, "2");

  Result<void> result;
  if (!outPath.empty()) result = co_await streamInto(impl_->transport, outPath, std::move(out));
  if (result && !errPath.empty()) result = co_await streamInto(impl_->transport, errPath, std::move(err));

  // The files would stay on the daemon for good otherwise. A failed delete does not undo
  // output that was read whole, so it is not reported.
  co_await deleteRecordedOutput(impl_->transport, *output);
  co_return result;
}

}  // namespace skiff::lxd
