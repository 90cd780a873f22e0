#pragma once
// The router in front of the handler: "*" and targets that name no resource are refused,
// an unclean path is redirected to its clean form, and the rest go on with their path.

#include <optional>
#include <string>

#include "frame/exchange.hpp"

namespace skiff::frame {

// What the router decides before the handler: answer itself, or hand on the decoded path.
struct Routed {
  std::optional<Response> answer;
  std::string path;
};

Routed route(const HttpRequest& req);

}  // namespace skiff::frame
