/*
 * Splits a service URL into host, port and path prefix, refusing with one shared failure text.
 */
#include "cli/service_url.hpp"

#include <boost/url/parse.hpp>

#include "cli/texts.hpp"

namespace skiff::cli {

Result<ServiceUrl> parseServiceUrl(std::string_view text) {
  auto bad = [&] { return fail(texts::badUrl(text)); };
  auto url = boost::urls::parse_absolute_uri(text);
  // The parse has already refused a fragment.
  if (!url || url->scheme() != "http" || !url->has_authority() || url->encoded_host().empty() ||
      url->has_userinfo() || url->has_query())
    return bad();
  ServiceUrl out;
  out.text = std::string(text);
  // For [::1], host() would keep the brackets.
  out.host = url->host_type() == boost::urls::host_type::ipv6 ? std::string(url->encoded_host_address())
                                                               : std::string(url->host());
  out.port = "80";
  if (url->has_port()) {
    // port_number() is also 0 above 65535, so :70000 is refused like :0 and a bare colon.
    if (url->port().empty() || url->port_number() == 0) return bad();
    out.port = std::string(url->port());
  }
  // Stays percent-encoded; a lone / ends up empty.
  out.basePath = std::string(url->encoded_path());
  while (!out.basePath.empty() && out.basePath.back() == '/') out.basePath.pop_back();
  return out;
}

}  // namespace skiff::cli
