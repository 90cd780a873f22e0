// The headers of a file response: X-LXD-type and X-LXD-mode.
//
// The input is header lines "Name: value" split at line feeds. Properties: the mode is
// permission bits only; it is the value of the first X-LXD-mode read as a number (octal
// after a leading 0, decimal otherwise) made only of digits, and 0 for any other text (a
// sign, blanks, a number too large to hold); the
// type is the first X-LXD-type when not empty, else "file". (The daemon's X-LXD-uid and
// X-LXD-gid are not read: files land owned by the service.)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "lxd/file_body.hpp"

namespace {

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

unsigned referenceMode(std::string_view text) {
  if (text.empty()) return 0;
  unsigned base = text.front() == '0' ? 8 : 10;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c >= char('0' + base)) return 0;
    unsigned digit = unsigned(c - '0');
    if (value > (~0ull - digit) / base) return 0;  // too large to hold: no mode at all
    value = value * base + digit;
  }
  return unsigned(value & 0777);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::beast::http::fields header;
  std::optional<std::string> type, mode;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    try {
      header.insert(name, value);
    } catch (const std::exception&) {
      continue;  // a name or value the field table refuses
    }
  }
  // The first of each, as the table holds it (it trims the value's outer blanks).
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return out;
  };
  for (const auto& field : header) {
    std::string name = lower(field.name_string());
    if (name == "x-lxd-type" && !type) type = std::string(field.value());
    if (name == "x-lxd-mode" && !mode) mode = std::string(field.value());
  }

  skiff::lxd::ContainerFile file;
  skiff::lxd::readFileHeaders(header, file);
  check(file.mode <= 0777);
  check(file.mode == (mode ? referenceMode(*mode) : 0));
  check(file.type == (type && !type->empty() ? *type : "file"));
  return 0;
}
