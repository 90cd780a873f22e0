#pragma once
// The server handle: one LXD daemon, reached with a fresh connection per request
// (no keep-alive). Safe for concurrent use by any number of coroutines on any threads.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "lxd/connection_args.hpp"
#include "lxd/file_body.hpp"
#include "lxd/types.hpp"
#include "lxd/websocket.hpp"

namespace skiff::lxd {

// A started exec whose standard streams are WebSockets: the daemon starts the command once all
// four are connected.
struct AttachedExec {
  Operation operation;
  std::unique_ptr<WebSocket> in, out, err, control;
  // Set when the command had already ended (not found, say) before its streams could be
  // connected: its exit status, and no sockets.
  std::optional<int> endedEarly;
};

class Server {
 public:
  // Checks the TLS material, connects, and reads the server record (GET /1.0).
  static boost::asio::awaitable<Result<std::shared_ptr<Server>>> connect(ConnectionArgs args);

  ~Server();
  // The server record read at connection ("api_extensions", "environment", ...).
  const boost::json::object& record() const;

  boost::asio::awaitable<Result<boost::json::object>> getServer();
  // GET /1.0/containers?recursion=1: every container's full record, by its exact name.
  boost::asio::awaitable<Result<std::map<std::string, boost::json::object>>> getContainers();
  // GET /1.0/containers/<name>: the container's full record, none when the daemon knows no
  // container of that name.
  boost::asio::awaitable<Result<std::optional<boost::json::object>>> getContainer(std::string name);
  // POST /1.0/containers copying `source` (an edited container record) on this same server.
  boost::asio::awaitable<Result<Operation>> copyContainer(const boost::json::object& source, CopyArgs args);
  // PUT /1.0/containers/<name>/state.
  boost::asio::awaitable<Result<Operation>> updateContainerState(std::string name, ContainerStatePut state);
  // DELETE /1.0/containers/<name>: the operation that removes the container.
  boost::asio::awaitable<Result<Operation>> deleteContainer(std::string name);
  // DELETE /1.0/operations/<id>: cancels an operation the daemon allows to be cancelled.
  boost::asio::awaitable<Result<void>> cancelOperation(Operation operation);
  // POST /1.0/containers/<name>/exec with the output recorded by the daemon.
  boost::asio::awaitable<Result<Operation>> execContainer(std::string name, ExecRequest request);
  // POST /1.0/containers/<name>/exec with its standard streams as WebSockets, all connected
  // (nothing is recorded on the daemon's host).
  boost::asio::awaitable<Result<AttachedExec>> execAttached(std::string name, ExecRequest request);
  // Long-polls until the operation has ended; its "err", when not empty, is the failure.
  boost::asio::awaitable<Result<Operation>> waitOperation(std::string id);
  // Follows a started exec until it ends: its recorded output is read into the sinks while it
  // runs, and the following stops early once a file on the host passes its limit (the command
  // is still running then; stopping it is the caller's). The files are left for
  // deleteExecOutput.
  boost::asio::awaitable<Result<FollowedExec>> followExec(Operation started, ExecOutputFiles files,
                                                          ExecOutputLimits limits, Sink out, Sink err);
  // Deletes an exec's recorded output from the daemon, best effort.
  boost::asio::awaitable<void> deleteExecOutput(ExecOutputFiles files);
  // What a job may have left of itself (leftovers.cpp): the ids of the operations still
  // running or pending that name the instance among their resources, commands run in it
  // aside (a stop ends them); the API paths of the
  // command output recorded for it (GET /1.0/instances/<name>/logs, its exec_* files, none
  // when it is gone); and their deletion, best effort.
  boost::asio::awaitable<Result<std::vector<std::string>>> pendingOperationsOf(std::string name);
  boost::asio::awaitable<Result<std::vector<std::string>>> recordedOutputOf(std::string name);
  boost::asio::awaitable<void> deleteRecordedFiles(std::vector<std::string> paths);
  // GET /1.0/containers/<name>/files?path=<path>; any status but 200 fails. A failure to reach
  // the daemon or a 5xx is tried again a few times first.
  boost::asio::awaitable<Result<ContainerFile>> getContainerFile(std::string name, std::string path);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skiff::lxd
