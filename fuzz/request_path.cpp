// Request path cleaning: the router's clean form and the lexical clean form of local paths.
//
// The input is a request target. Properties of the router's form: rooted, no empty, "." or
// ".." segment, a trailing slash exactly when the path had one (the root aside), idempotent,
// and the redirect it causes ends: the Location, decoded again, is already clean. Of the
// lexical form: the same segments rules, no trailing slash but on the root, idempotent.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/path.hpp"
#include "frame/clean_path.hpp"

namespace {

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

// No segment of `p` (split at '/') is empty, "." or "..", but for the empty segments that
// a leading or trailing slash makes.
bool segmentsClean(std::string_view p, bool dotdotAllowed) {
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return true;
  std::size_t pos = 0;
  bool leading = true;  // a relative path keeps its leading ".." segments
  for (;;) {
    std::size_t end = p.find('/', pos);
    std::string_view segment = p.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (!dotdotAllowed || !leading) return false;
    } else {
      leading = false;
    }
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

void routerForm(std::string_view path) {
  std::string clean = skiff::frame::cleanRequestPath(path);
  check(clean.starts_with('/'));
  check(clean.find("//") == std::string::npos);
  check(segmentsClean(clean, false));
  if (clean != "/") check(clean.ends_with('/') == (!path.empty() && path.back() == '/'));
  check(skiff::frame::cleanRequestPath(clean) == clean);
}

void lexicalForm(std::string_view path) {
  std::string clean = skiff::lexicallyClean(path);
  check(!clean.empty());
  if (path.empty()) check(clean == ".");
  check(clean.starts_with('/') == path.starts_with('/'));
  check(clean == "/" || !clean.ends_with('/'));
  check(clean.find("//") == std::string::npos);
  check(segmentsClean(clean, !clean.starts_with('/')) || clean == ".");
  check(skiff::lexicallyClean(clean) == clean);
}

// As the router takes a target apart: its decoded path is cleaned, and an unclean one is
// redirected to the encoded clean form, which must come back clean.
void redirect(std::string_view target) {
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return;
  std::string path = url->path();
  std::string clean = skiff::frame::cleanRequestPath(path);
  if (clean == path) return;
  std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
  auto again = boost::urls::parse_origin_form(location);
  check(again.has_value());
  check(again->path() == clean);
  check(skiff::frame::cleanRequestPath(again->path()) == again->path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  routerForm(input);
  lexicalForm(input);
  redirect(input);
  return 0;
}
