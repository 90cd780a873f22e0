// Running a command in a container, its output recorded by the daemon.
//
// The output is not streamed over WebSockets: under load the daemon drops a stream's
// connection right after its end-of-stream message, and a reader can lose what was still
// buffered. The daemon records it in files instead, which have no bound of their own: they
// are read while the command runs (exec_follow.cpp), so that a command writing without end is
// given up on soon after passing the bound, and the caller deletes them after its job.

#include <boost/json/object.hpp>

#include "lxd/exec_body.hpp"
#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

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
  std::string target = ApiPath{"containers", name, "exec"}.target();
  json::value bodyValue = execBody(request, ExecStreams::recorded);
  co_return co_await queryOperation(*impl_, http::verb::post, std::move(target), std::move(bodyValue));
}

ExecOutputFiles execOutputFiles(std::string_view instance, std::string_view operationId) {
  const std::string file = "exec_" + std::string(operationId);
  return ExecOutputFiles{ApiPath{"instances", instance, "logs", file + ".stdout"}.target(),
                         ApiPath{"instances", instance, "logs", file + ".stderr"}.target()};
}

awaitable<void> Server::deleteExecOutput(ExecOutputFiles files) {
  json::object output;
  output["1"] = files.out;
  output["2"] = files.err;
  co_await deleteRecordedOutput(impl_->transport, std::move(output));
}

}  // namespace skiff::lxd
