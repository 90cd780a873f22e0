// Running a command whose standard streams are the daemon's WebSockets. Nothing of its output
// is kept on the daemon's host, and a reader that falls behind holds the command back: what
// a big output needs. (Under load the daemon may drop a stream right after its end: a caller
// must be able to tell a cut stream from an ended one by its content.)

#include <boost/json/object.hpp>

#include "base/wire_texts.hpp"
#include "lxd/exec_body.hpp"
#include "lxd/operation_reader.hpp"
#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"
#include "lxd/transport.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The secret of one of the operation's WebSockets ("0", "1", "2", "control").
std::string secretOf(const Operation& operation, std::string_view fd) {
  const json::value* metadata = operation.record.if_contains("metadata");
  if (!metadata || !metadata->is_object()) return {};
  const json::value* fds = metadata->get_object().if_contains("fds");
  if (!fds || !fds->is_object()) return {};
  const json::value* secret = fds->get_object().if_contains(fd);
  if (!secret || !secret->is_string()) return {};
  return std::string(secret->get_string());
}

// The exit status an exec operation recorded, once it has ended.
std::optional<int> exitStatusOnceEnded(const Operation& operation) {
  auto status = operationStatus(operation);
  if (!status || !status->ended) return std::nullopt;
  return execReturn(operation);
}

}  // namespace

awaitable<Result<AttachedExec>> Server::execAttached(std::string name, ExecRequest request) {
  json::value body = execBody(request, ExecStreams::attached);
  std::string target = ApiPath{"containers", name, "exec"}.target();
  auto started = co_await queryOperation(*impl_, http::verb::post, std::move(target), std::move(body));
  if (!started) co_return started.failure();

  AttachedExec exec;
  exec.operation = std::move(*started);
  std::unique_ptr<WebSocket>* sockets[] = {&exec.in, &exec.out, &exec.err, &exec.control};
  const char* fds[] = {"0", "1", "2", "control"};
  for (int i = 0; i < 4; ++i) {
    std::string secret = secretOf(exec.operation, fds[i]);
    if (secret.empty()) co_return fail(wire::execWithoutStream(fds[i]));
    std::string socketTarget =
        operationTarget(exec.operation.id, exec.operation.query, "/websocket", queryPair("secret", secret));
    auto socket = co_await impl_->transport->openWebSocket(std::move(socketTarget));
    if (!socket) {
      // A command that could not start (no such program) can end the operation before all its
      // streams are connected: its exit status then says so, and the caller is told.
      // One look, not a wait: an operation still waiting for its streams would never end.
      std::string opTarget = operationTarget(exec.operation.id, exec.operation.query, "", "");
      json::value noBody;
      auto look = co_await query(*impl_->transport, http::verb::get, std::move(opTarget), std::move(noBody));
      if (look) {
        if (auto ended = readOperation(exec.operation.id, exec.operation.query, std::move(*look))) {
          if (auto code = exitStatusOnceEnded(*ended)) {
            AttachedExec early;
            early.operation = std::move(*ended);
            early.endedEarly = *code;
            co_return early;
          }
        }
      }
      co_return socket.failure();
    }
    *sockets[i] = std::move(*socket);
  }
  co_return exec;
}

}  // namespace skiff::lxd
