#include "lxd/exec_body.hpp"

#include <boost/json/array.hpp>

namespace skiff::lxd {
namespace json = boost::json;

json::object execBody(const ExecRequest& request, ExecStreams streams) {
  const bool attached = streams == ExecStreams::attached;
  json::array command;
  for (const auto& word : request.command) command.emplace_back(word);
  json::object environment;
  for (const auto& [key, value] : request.environment) environment[key] = value;
  json::object body{{"command", std::move(command)},
                    {"environment", std::move(environment)},
                    {"wait-for-websocket", attached},
                    {"interactive", !attached && request.interactive}};
  if (!attached) {
    body["width"] = request.width;
    body["height"] = request.height;
  }
  body["record-output"] = !attached;
  return body;
}

}  // namespace skiff::lxd
