#pragma once
// Where the Skiff service answers, as --url or SKIFF_URL name it.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace skiff::cli {

inline constexpr std::string_view defaultServiceUrl = "http://localhost:8080";

struct ServiceUrl {
  std::string text;      // as given, for messages
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // "80" when the URL names none
  std::string basePath;  // "" or a prefix without a trailing slash, e.g. "/skiff"
};

// Only plain http: the service speaks nothing else.
Result<ServiceUrl> parseServiceUrl(std::string_view text);

}  // namespace skiff::cli
