#include "lxd/api_path.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace skiff::lxd {

std::string encodeComponent(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string queryPair(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + encodeComponent(value);
}

ApiPath::ApiPath(std::initializer_list<std::string_view> segments) : path_("/1.0") {
  for (std::string_view segment : segments) path_ += "/" + encodeComponent(segment);
}

ApiPath& ApiPath::then(std::string_view path) {
  path_ += path;
  return *this;
}

ApiPath& ApiPath::with(std::string_view key, std::string_view value) {
  return withEncoded(queryPair(key, value));
}

ApiPath& ApiPath::withEncoded(std::string_view query) {
  if (query.empty()) return *this;
  if (!query_.empty()) query_ += "&";
  query_ += query;
  return *this;
}

std::string ApiPath::target() const { return query_.empty() ? path_ : path_ + "?" + query_; }

std::string operationTarget(const std::string& id, const std::string& query, std::string_view path,
                            std::string_view params) {
  return ApiPath{"operations", id}.then(path).withEncoded(params).withEncoded(query).target();
}

}  // namespace skiff::lxd
