#include "frame/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "frame/clean_path.hpp"

namespace skiff::frame {

namespace http = boost::beast::http;

Routed route(const HttpRequest& req) {
  std::string_view target = req.target();
  bool isConnect = req.method() == http::verb::connect;
  if (target == "*") return {bare(http::status::bad_request, req.version(), false), {}};
  // CONNECT names an authority, not a path; nothing is cleaned for it.
  if (isConnect && !target.starts_with('/')) return {std::nullopt, ""};

  // A target is a path (origin form, where "//x" is a path, not an authority) or a whole
  // URL (absolute form); nothing else names a resource.
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return {bare(http::status::bad_request, req.version(), false), {}};
  std::string path = url->path();  // percent-decoded: "%2F" becomes "/"
  if (isConnect) return {std::nullopt, std::move(path)};

  std::string clean = cleanRequestPath(path);
  if (clean == path) return {std::nullopt, std::move(path)};
  Response res = bare(http::status::moved_permanently, req.version(), req.keep_alive());
  std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
  if (url->has_query()) location += "?" + std::string(url->encoded_query());
  res.set(http::field::location, location);
  return {std::move(res), {}};
}

}  // namespace skiff::frame
