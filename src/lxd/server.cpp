// Connecting to a daemon and reading its server record.

#include "lxd/server.hpp"

#include "lxd/query.hpp"
#include "lxd/server_impl.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which server.hpp only
// declares.
Server::~Server() = default;

const json::object& Server::record() const { return impl_->record; }

awaitable<Result<std::shared_ptr<Server>>> Server::connect(ConnectionArgs args) {
  auto transport = Transport::make(std::move(args));
  if (!transport) co_return transport.failure();
  auto impl = std::make_unique<Impl>();
  impl->transport = std::move(*transport);
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Server> server(new Server(std::move(impl)));
  // getServer needs only the transport, which is already set. The record is filled in before the
  // handle is returned, so no other coroutine can see it empty or changing.
  auto record = co_await server->getServer();
  if (!record) co_return record.failure();
  server->impl_->record = std::move(*record);
  co_return server;
}

awaitable<Result<json::object>> Server::getServer() {
  std::string target = ApiPath{}.target();
  auto reply = co_await query(*impl_->transport, http::verb::get, std::move(target));
  if (!reply) co_return reply.failure();
  if (!reply->metadata.is_object()) co_return fail(wire::serverRecordNotObject);
  co_return std::move(reply->metadata.get_object());
}

}  // namespace skiff::lxd
