#include "logging/line_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "logging/local_time.hpp"

namespace skiff::logging::detail {

namespace {

constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._/@^+")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned value) {
  char esc[4] = {'\\', 'x', kHex[(value >> 4) & 0xf], kHex[value & 0xf]};
  out.append(esc, 4);
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when
// the bytes are no valid UTF-8 (stray continuation, overlong form, surrogate, too large).
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  std::size_t len;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2, cp = lead & 0x1f, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3, cp = lead & 0x0f, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4, cp = lead & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        default:
          if (c < 0x20 || c == 0x7f) appendHexByte(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      appendHexByte(out, c);  // a byte that is no character: keep the line valid UTF-8
      ++i;
    } else if (cp < 0xA0) {
      appendHexByte(out, cp);  // C1 control character
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};
constexpr std::string_view kShortNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU"};
constexpr std::string_view kColours[] = {"\x1b[31m", "\x1b[31m", "\x1b[31m", "\x1b[33m", "\x1b[36m", "\x1b[37m"};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::size_t kMessageWidth = 44;

void appendValue(std::string& out, const Value& value) {
  if (value.isText()) appendQuoted(out, value.textView());
  else value.appendText(out);  // digits, '-', true, false: always bare
}

}  // namespace

void orderFields(const Fields& context, const Fields& extra, FieldOrder& out) {
  out.clear();
  auto place = [&out](const Field& f) {
    auto at = std::lower_bound(out.begin(), out.end(), f.key,
                               [](const Field* a, const std::string& key) { return a->key < key; });
    if (at != out.end() && (*at)->key == f.key) *at = &f;
    else out.insert(at, &f);
  };
  for (const Field& f : context) place(f);
  for (const Field& f : extra) place(f);
}

void appendQuoted(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (!kBare[c]) return appendEscaped(out, text);
  }
  out.append(text);
}

std::string_view levelName(Level level) { return kNames[static_cast<int>(level)]; }

void appendPlainLine(std::string& out, std::chrono::system_clock::time_point now, Level level,
                     std::string_view msg, std::span<const Field* const> fields) {
  out.append("time=\"");
  appendLocalTime(out, now);
  out.append("\" level=");
  out.append(levelName(level));
  if (!msg.empty()) {
    out.append(" msg=");
    appendQuoted(out, msg);
  }
  for (const Field* f : fields) {
    out.push_back(' ');
    out.append(f->key);
    out.push_back('=');
    appendValue(out, f->value);
  }
  out.push_back('\n');
}

void appendTerminalLine(std::string& out, std::chrono::seconds sinceStart, Level level,
                        std::string_view msg, std::span<const Field* const> fields) {
  int index = static_cast<int>(level);
  std::string_view colour = kColours[index];
  out.append(colour);
  out.append(kShortNames[index]);
  out.append(kReset);

  char seconds[24];
  auto count = std::max<std::chrono::seconds::rep>(0, sinceStart.count());
  auto end = std::to_chars(seconds, seconds + sizeof seconds, count).ptr;
  out.push_back('[');
  out.append(std::max<std::ptrdiff_t>(0, 4 - (end - seconds)), '0');
  out.append(seconds, end);
  out.append("] ");

  // Pad by characters, not bytes, so that columns line up with non-ASCII messages.
  out.append(msg);
  auto characters = std::count_if(msg.begin(), msg.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (characters < static_cast<std::ptrdiff_t>(kMessageWidth)) out.append(kMessageWidth - characters, ' ');

  for (const Field* f : fields) {
    out.push_back(' ');
    out.append(colour);
    out.append(f->key);
    out.append(kReset);
    out.push_back('=');
    appendValue(out, f->value);
  }
  out.push_back('\n');
}

}  // namespace skiff::logging::detail
