#pragma once
// What a Server holds: fixed at connection, only read afterwards, but for the queries of the
// operations it has started.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "lxdclient/query.hpp"
#include "lxdclient/server.hpp"
#include "lxdclient/transport.hpp"

namespace skiff::lxdclient {

struct Server::Impl {
  std::shared_ptr<const Transport> transport;
  boost::json::object record;

  // Callers wait for an operation by its id alone: the query its URL came with (a cluster's
  // "project=default") is kept here until the wait is over.
  std::mutex operationsMutex;
  std::map<std::string, std::string> operationQueries;
};

// The operation an "async" reply announces, its query kept for the wait.
Result<Operation> startedOperation(Server::Impl& impl, const Reply& reply);

// Percent-encodes a text for one path segment or query value.
std::string encodeComponent(std::string_view text);

}  // namespace skiff::lxdclient
