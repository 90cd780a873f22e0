// The plain log form of a text value (and of the message, quoted the same way).
//
// The rule: a value made only of letters, digits and - . _ / @ ^ + (or empty) stands bare;
// any other is quoted, with \" \\ \n \t \r, \xHH for the other ASCII control bytes, for
// C1 control characters (HH their code point) and for bytes that are no UTF-8; every other
// character is copied.
//
// Properties: the line is one line of valid UTF-8 without control bytes but its final line
// feed; for valid UTF-8, the reference un-quoter below gives the value back exactly. For
// invalid UTF-8 the form is lossy in one way: a stray byte 80..9F and the C1 character of
// the same number are both written \xHH. Un-quoting \xHH as a byte then gives the value
// back with every C1 character narrowed to that byte, which is checked for every input.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "logging/line_format.hpp"

namespace {

using namespace skiff::logging;

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

bool bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void putUtf8(std::string& out, char32_t cp) {  // only U+0080..U+00FF come here
  out += char(0xC0 | (cp >> 6));
  out += char(0x80 | (cp & 0x3f));
}

// Un-quotes one value; \xHH of 80..FF as the character U+00HH, or as the byte HH.
std::optional<std::string> unquote(std::string_view q, bool hexAsByte) {
  if (q.empty() || q.front() != '"') {
    for (char c : q)
      if (!bare(c)) return std::nullopt;
    return std::string(q);
  }
  if (q.size() < 2 || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // a quote inside must be escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        if (i + 2 >= q.size()) return std::nullopt;
        int hi = hexDigit(q[i + 1]), lo = hexDigit(q[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        unsigned v = unsigned(hi * 16 + lo);
        if (v >= 0x80 && !hexAsByte)
          putUtf8(out, v);
        else
          out += char(v);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The value with each C1 character (C2 80..C2 9F) narrowed to its single byte.
std::string narrowC1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp;
    std::size_t len = skiff::decodeUtf8(s.substr(i), cp);
    if (len == 2 && cp < 0xA0) {
      out += char(cp);
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void checkQuoted(std::string_view value, std::string_view q) {
  check(skiff::isValidUtf8(q));
  for (unsigned char c : q) check(c >= 0x20 && c != 0x7f);
  if (skiff::isValidUtf8(value)) {
    auto back = unquote(q, false);
    check(back && *back == value);
  }
  auto bytes = unquote(q, true);
  check(bytes && *bytes == narrowC1(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  Fields fields{{"v", Value(value)}};
  std::vector<const Field*> order{&fields[0]};
  std::string buf;
  const auto now = std::chrono::system_clock::time_point{};

  // As a field: the line ends in " v=<value>\n" and holds no other line feed.
  std::size_t n = detail::formatPlainLine(buf, now, Level::info, "", order);
  std::string_view line(buf.data(), n);
  check(line.ends_with('\n') && line.find('\n') == n - 1);
  std::size_t at = line.find(" v=");
  check(at != std::string_view::npos);
  std::string_view q = line.substr(at + 3, n - at - 4);
  checkQuoted(value, q);

  // The same text as a failure, as the message, and through a rendered context.
  Fields failure{{"v", Value(skiff::Failure{value})}};
  std::vector<const Field*> failureOrder{&failure[0]};
  std::string buf2;
  std::size_t n2 = detail::formatPlainLine(buf2, now, Level::info, "", failureOrder);
  check(std::string_view(buf2.data(), n2) == line);

  if (!value.empty()) {
    std::size_t m = detail::formatPlainLine(buf2, now, Level::info, value, order);
    std::string_view withMsg(buf2.data(), m);
    std::string expectedTail = " msg=" + std::string(q) + " v=" + std::string(q) + "\n";
    check(withMsg.ends_with(expectedTail) && withMsg.find('\n') == m - 1);
  }

  auto rendered = detail::renderContext(fields);
  check(rendered.text == " v=" + std::string(q));
  return 0;
}
