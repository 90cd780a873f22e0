#include "lxd/operation_reader.hpp"

#include <cstdint>
#include <string_view>

#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace json = boost::json;

Result<Operation> operationOf(const Reply& reply) {
  Operation op;
  if (const json::object* metadata = reply.metadata.if_object()) op.record = *metadata;
  // A cluster member answers "/1.0/operations/<id>?project=default": the query is no part of
  // the id, but the operation is only found again with it.
  if (const json::value* url = reply.envelope.if_contains("operation"); url && url->is_string()) {
    std::string_view path = url->get_string();
    path = path.substr(0, path.find('#'));
    if (auto question = path.find('?'); question != std::string_view::npos) {
      op.query = std::string(path.substr(question + 1));
      path = path.substr(0, question);
    }
    op.id = std::string(path.substr(path.rfind('/') + 1));
  }
  if (const json::value* id = op.record.if_contains("id"); id && id->is_string() && !id->get_string().empty())
    op.id = id->get_string();
  if (op.id.empty()) return fail(wire::noOperationNamed);
  return op;
}

Result<Operation> readOperation(std::string id, std::string query, Reply reply) {
  json::object* record = reply.metadata.if_object();
  if (!record) return fail(wire::operationRecordNotObject);
  return Operation{std::move(id), std::move(*record), std::move(query)};
}

Result<OperationStatus> operationStatus(const Operation& operation) {
  const json::value* code = operation.record.if_contains("status_code");
  if (!code || !code->is_number()) return fail(wire::operationWithoutStatus);
  OperationStatus status;
  status.ended = code->to_number<std::int64_t>() >= 200;
  if (const json::value* err = operation.record.if_contains("err"); err && err->is_string())
    status.err = err->get_string();
  return status;
}

}  // namespace skiff::lxd
