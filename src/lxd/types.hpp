#pragma once
// Request and reply values of the LXD REST API calls that Skiff makes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace skiff::lxd {

// A background operation as the daemon describes it (GET /1.0/operations/<id>).
struct Operation {
  std::string id;
  boost::json::object record;  // "status_code", "err", "metadata", ...
  // The query of the operation's URL as the daemon gave it ("project=default" in a cluster),
  // sent again with every request about the operation; empty when there was none.
  std::string query;
};

struct CopyArgs {
  std::string name;  // the copy's name
  bool live = false;
  bool containerOnly = false;
  std::string mode = "pull";
};

struct ContainerStatePut {
  std::string action;
  int timeout = 0;  // seconds
  bool force = false;
  bool stateful = false;
};

struct ExecRequest {
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  bool interactive = false;
  int width = 0;
  int height = 0;
};

// Whether a container record says the container runs ("status": "Running").
bool isRunning(const boost::json::object& container);

// The exit status a finished exec operation recorded ("return" in its metadata), if any.
std::optional<int> execReturn(const Operation& finished);

// Receives a command's recorded output, chunk by chunk, in order.
using Sink = std::function<void(std::string_view)>;

// The API paths of the files the daemon records an exec's standard output and error in.
struct ExecOutputFiles {
  std::string out;
  std::string err;
};
// They are named after the exec operation and exist as soon as it does.
ExecOutputFiles execOutputFiles(std::string_view instance, std::string_view operationId);

// How large each recorded file may grow on the host before the command is given up on.
struct ExecOutputLimits {
  std::uint64_t out = 0;
  std::uint64_t err = 0;
};

// How following a running command ended.
struct FollowedExec {
  enum class End { finished, outPassedLimit, errPassedLimit };
  End end = End::finished;
  Operation finished;  // the ended operation, when `end` is finished
  // The files' sizes on the host when last looked at.
  std::uint64_t outTotal = 0;
  std::uint64_t errTotal = 0;
};

}  // namespace skiff::lxd
