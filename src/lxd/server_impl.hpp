#pragma once
// What a Server holds: fixed at connection, only read afterwards, but for the queries of the
// operations it has started.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/transport.hpp"

namespace skiff::lxd {

struct Server::Impl {
  std::shared_ptr<const Transport> transport;
  boost::json::object record;

  // Callers wait for an operation by its id alone: the query its URL came with (a cluster's
  // "project=default") is kept here until the wait is over.
  std::mutex operationsMutex;
  std::map<std::string, std::string> operationQueries;
};

// A query whose reply must announce a background operation: the operation it started, its
// query kept for the wait.
boost::asio::awaitable<Result<Operation>> queryOperation(Server::Impl& impl, boost::beast::http::verb method,
                                                         std::string target, boost::json::value body = nullptr);

// Deletes the files an exec operation recorded its output in, best effort.
boost::asio::awaitable<void> deleteRecordedOutput(std::shared_ptr<const Transport> transport,
                                                  boost::json::object output);

}  // namespace skiff::lxd
