#pragma once
// Reading background operations out of the daemon's replies: the one an "async" reply
// announces, and one's record as a GET of it (or a wait for it) gives it, with its status.

#include <string>

#include "base/result.hpp"
#include "lxd/query.hpp"
#include "lxd/types.hpp"

namespace skiff::lxd {

// The background operation an "async" reply announces: its id is the record's "id", else the
// last segment of the operation URL's path; the URL's query is kept beside it.
Result<Operation> operationOf(const Reply& reply);

// The operation a GET of /1.0/operations/<id> (or of its /wait) answers with: its record is
// the reply's metadata, which must be an object.
Result<Operation> readOperation(std::string id, std::string query, Reply reply);

// How far an operation has come, by its record's "status_code": below 200 it still runs; from
// 200 on it has succeeded, failed or been cancelled.
struct OperationStatus {
  bool ended = false;
  std::string err;  // the record's "err": why it failed; empty when it names no cause
};
// Fails when the record has no status code.
Result<OperationStatus> operationStatus(const Operation& operation);

}  // namespace skiff::lxd
