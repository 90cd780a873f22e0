/*
 * Looks headers up by linear scan, copying the match out.
 */
#include "frame/request.hpp"

#include <boost/beast/core/string.hpp>

namespace skiff::frame {

std::optional<std::string> IncomingRequest::header(std::string_view name) const {
  for (auto& [key, value] : headers)
    if (boost::beast::iequals(key, name)) return value;
  // Absent only: a header present but empty returns "" instead.
  return std::nullopt;
}

}  // namespace skiff::frame
