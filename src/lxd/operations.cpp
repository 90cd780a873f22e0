// Starting a background operation, and waiting for one to end.

#include <boost/json/object.hpp>

#include "lxd/operation_reader.hpp"
#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The daemon holds each long poll up to this long; the poll's idle limit is lengthened by as
// much, so that only a daemon that has gone silent trips it.
constexpr Seconds kPollTimeout{30};

// The query kept for an operation, forgotten when the wait is over however it ends.
class KeptQuery {
 public:
  KeptQuery(Server::Impl& impl, const std::string& id) : impl_(impl), id_(id) {
    std::lock_guard lock(impl_.operationsMutex);
    if (auto found = impl_.operationQueries.find(id_); found != impl_.operationQueries.end()) query_ = found->second;
  }
  ~KeptQuery() {
    std::lock_guard lock(impl_.operationsMutex);
    impl_.operationQueries.erase(id_);
  }
  KeptQuery(const KeptQuery&) = delete;
  KeptQuery& operator=(const KeptQuery&) = delete;
  const std::string& query() const { return query_; }

 private:
  Server::Impl& impl_;
  std::string id_;
  std::string query_;
};

}  // namespace

awaitable<Result<Operation>> queryOperation(Server::Impl& impl, http::verb method, std::string target,
                                            json::value body) {
  auto reply = co_await query(*impl.transport, method, std::move(target), std::move(body));
  if (!reply) co_return reply.failure();
  auto op = operationOf(*reply);
  if (op && !op->query.empty()) {
    std::lock_guard lock(impl.operationsMutex);
    impl.operationQueries[op->id] = op->query;
  }
  co_return op;
}

// Long-polls GET /1.0/operations/<id>/wait: the daemon's event stream can miss an operation,
// the wait never does. A finished operation stays visible only a few seconds, so callers wait
// right after the request that made it.
awaitable<Result<Operation>> Server::waitOperation(std::string id) {
  const KeptQuery kept(*impl_, id);
  const std::string target =
      operationTarget(id, kept.query(), "/wait", queryPair("timeout", std::to_string(kPollTimeout.count())));
  for (;;) {
    std::string poll = target;
    json::value noBody;
    auto reply = co_await query(*impl_->transport, http::verb::get, std::move(poll), std::move(noBody), kPollTimeout);
    if (!reply) co_return reply.failure();
    auto op = readOperation(id, kept.query(), std::move(*reply));
    if (!op) co_return op.failure();
    auto status = operationStatus(*op);
    if (!status) co_return status.failure();
    if (!status->ended) continue;
    if (!status->err.empty()) co_return fail(std::move(status->err));
    co_return op;
  }
}

// The daemon refuses operations that may not be cancelled; the caller only logs that.
awaitable<Result<void>> Server::cancelOperation(Operation operation) {
  std::string target = operationTarget(operation.id, operation.query, "", "");
  auto reply = co_await query(*impl_->transport, http::verb::delete_, std::move(target));
  if (!reply) co_return reply.failure();
  co_return Result<void>{};
}

}  // namespace skiff::lxd
