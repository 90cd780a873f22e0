#pragma once
// What a Server holds: fixed at connection, only read afterwards.

#include <memory>

#include <boost/json/object.hpp>

#include "lxdclient/server.hpp"
#include "lxdclient/transport.hpp"

namespace skiff::lxdclient {

struct Server::Impl {
  std::shared_ptr<const Transport> transport;
  boost::json::object record;
};

// Percent-encodes a text for one path segment or query value.
std::string encodeComponent(std::string_view text);

}  // namespace skiff::lxdclient
