#pragma once
// The body of POST /1.0/containers/<name>/exec, for both ways of running a command.

#include <boost/json/object.hpp>

#include "lxd/types.hpp"

namespace skiff::lxd {

enum class ExecStreams {
  recorded,  // the daemon records the output in files (exec.cpp)
  attached,  // the standard streams are WebSockets, connected before the command starts
             // (exec_attached.cpp); its size and terminal mode are the daemon's defaults
};

boost::json::object execBody(const ExecRequest& request, ExecStreams streams);

}  // namespace skiff::lxd
