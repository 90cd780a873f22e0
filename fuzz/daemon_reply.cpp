// The daemon's reply parser.
//
// The input: two bytes for the status (100..599), the rest the body. Properties: a reply
// of type "error" fails with its "error" text exactly when that is a string; any other
// failure has a text; a success is a 2xx "sync" or "async" object whose metadata is the
// envelope's; the operation it may announce has an id, and the target built from it
// stays in /1.0/operations/.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/json/parse.hpp>

#include "lxd/operation_reader.hpp"
#include "lxd/query.hpp"

namespace {

namespace json = boost::json;
namespace http = boost::beast::http;

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  unsigned status = 100 + (unsigned(data[0]) << 8 | data[1]) % 500;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  http::response_header<> header;
  header.result(status);
  header.reason("Reason");
  const std::string url = "https://127.0.0.1:8443/1.0/x";

  auto reply = skiff::lxd::parseReply(header, body, url);

  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  const json::object* envelope = ec ? nullptr : parsed.if_object();
  const json::value* type = envelope ? envelope->if_contains("type") : nullptr;
  const json::value* error = envelope ? envelope->if_contains("error") : nullptr;
  bool isError = type && type->is_string() && type->get_string() == "error";

  if (!reply) {
    if (isError && error && error->is_string())
      check(reply.failure().text == std::string(error->get_string()));
    else
      check(!reply.failure().text.empty());
    return 0;
  }
  check(status >= 200 && status < 300);
  check(envelope && !isError);
  check(type->is_string() && (type->get_string() == "sync" || type->get_string() == "async"));
  check(reply->envelope == *envelope);
  const json::value* metadata = envelope->if_contains("metadata");
  check(metadata ? reply->metadata == *metadata : reply->metadata.is_null());

  auto op = skiff::lxd::operationOf(*reply);
  if (op) {
    check(!op->id.empty());
    std::string target = skiff::lxd::operationTarget(op->id, op->query, "/wait", "timeout=-1");
    std::string_view rest = std::string_view(target).substr(0, target.find('?'));
    check(rest.starts_with("/1.0/operations/") && rest.ends_with("/wait"));
    rest.remove_prefix(16);
    rest.remove_suffix(5);
    check(!rest.empty() && rest.find('/') == std::string_view::npos);  // the id stays one segment
  }
  return 0;
}
