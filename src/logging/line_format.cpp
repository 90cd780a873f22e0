#include "logging/line_format.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "logging/local_time.hpp"

namespace skiff::logging::detail {

namespace {

// 1 for a byte that may stand bare. Numbers, not bools: bareRun ANDs eight of them at once
// without a branch.
constexpr std::array<unsigned char, 256> kBare = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (char c : std::string_view("-._/@^+")) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The most one byte of a value can become (\xHH), and what quotes add.
constexpr std::size_t kEscapedPerByte = 4;
constexpr std::size_t kQuotes = 2;
constexpr std::size_t kNumberMax = 24;

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};
constexpr std::string_view kShortNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU"};
constexpr std::string_view kColours[] = {"\x1b[31m", "\x1b[31m", "\x1b[31m", "\x1b[33m", "\x1b[36m", "\x1b[37m"};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::size_t kMessageWidth = 44;

// Lines are built with a bare pointer into a buffer sized beforehand: the bounds below
// make every write fit, and a busy logger pays no per-character capacity checks.
// Keys, levels and most values are short: copying them with a few fixed-size moves beats a
// call into the library's memcpy.
[[gnu::always_inline]] inline char* put(char* p, std::string_view s) {
  const char* from = s.data();
  std::size_t n = s.size();
  if (n > 16) {
    std::memcpy(p, from, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(p, &head, 8);
    std::memcpy(p + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = from[i];
  }
  return p + n;
}

// Length of the leading run of bytes that may stand bare; eight at a time while it lasts.
std::size_t bareRun(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!(kBare[b[i]] & kBare[b[i + 1]] & kBare[b[i + 2]] & kBare[b[i + 3]] & kBare[b[i + 4]] &
          kBare[b[i + 5]] & kBare[b[i + 6]] & kBare[b[i + 7]]))
      break;
  }
  while (i < n && kBare[b[i]]) ++i;
  return i;
}

char* putHexByte(char* p, unsigned value) {
  p[0] = '\\';
  p[1] = 'x';
  p[2] = kHex[(value >> 4) & 0xf];
  p[3] = kHex[value & 0xf];
  return p + 4;
}

// Printable ASCII other than the quote and the backslash: copied as it is inside quotes.
constexpr std::array<bool, 256> kPlainInQuotes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Writes text[from..] escaped and the closing quote; text[..from] is already written.
char* putEscapedTail(char* p, std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && kPlainInQuotes[static_cast<unsigned char>(text[run])]) ++run;
    p = put(p, text.substr(i, run - i));
    if (run == text.size()) break;
    i = run;
    unsigned char c = text[i];
    if (c < 0x80) {
      switch (c) {
        case '"': p = put(p, "\\\""); break;
        case '\\': p = put(p, "\\\\"); break;
        case '\n': p = put(p, "\\n"); break;
        case '\t': p = put(p, "\\t"); break;
        case '\r': p = put(p, "\\r"); break;
        default: p = putHexByte(p, c);  // the other control characters
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      p = putHexByte(p, c);  // a byte that is no character: keep the line valid UTF-8
      ++i;
    } else if (cp < 0xA0) {
      p = putHexByte(p, cp);  // C1 control character
      i += len;
    } else {
      p = put(p, text.substr(i, len));
      i += len;
    }
  }
  *p++ = '"';
  return p;
}

// Bare when empty or made only of letters, digits and - . _ / @ ^ +; otherwise quoted.
char* putQuoted(char* p, std::string_view text) {
  std::size_t i = bareRun(text);
  if (i == text.size()) return put(p, text);
  *p++ = '"';
  p = put(p, text.substr(0, i));  // the bare prefix needs no escapes
  return putEscapedTail(p, text, i);
}

char* putValue(char* p, const Value& value) {
  if (value.isText()) return putQuoted(p, value.textView());
  // Numbers and truth values are digits, '-', true or false: always bare.
  std::string text;
  value.appendText(text);  // short enough for the small-string buffer: no allocation
  return put(p, text);
}

std::size_t valueBound(const Value& value) {
  return value.isText() ? value.textView().size() * kEscapedPerByte + kQuotes : kNumberMax;
}

std::size_t fieldsBound(std::span<const Field* const> fields, std::size_t perField) {
  std::size_t n = 0;
  for (const Field* f : fields) n += perField + f->key.size() + valueBound(f->value);
  return n;
}

char* prepare(std::string& buf, std::size_t bound) {
  if (buf.size() < bound) buf.resize(bound);
  return buf.data();
}

// Byte order; keys mostly differ in their first byte, which settles it without memcmp.
[[gnu::always_inline]] inline int compareKeys(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  return a.compare(b);
}

}  // namespace

void orderFields(const Fields& context, const Fields& extra, FieldOrder& out) {
  out.clear();
  for (const Field& f : context) out.push_back(&f);
  for (const Field& f : extra) out.push_back(&f);
  // A context's fields come sorted and most lines add none: then one pass settles it.
  bool ordered = true;
  for (std::size_t i = 1; i < out.size() && ordered; ++i) ordered = compareKeys(out[i - 1]->key, out[i]->key) < 0;
  if (ordered) return;
  auto before = [](const Field* a, const Field* b) { return compareKeys(a->key, b->key) < 0; };
  if (out.size() <= 32) {
    // Insertion sort: stable, and unlike stable_sort it takes no temporary buffer.
    for (std::size_t i = 1; i < out.size(); ++i) {
      const Field* f = out[i];
      std::size_t j = i;
      for (; j > 0 && before(f, out[j - 1]); --j) out[j] = out[j - 1];
      out[j] = f;
    }
  } else {
    std::stable_sort(out.begin(), out.end(), before);
  }
  // Of equal keys, stable order leaves the latest last: keep that one.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i]->key == out[i + 1]->key) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

std::string_view levelName(Level level) { return kNames[static_cast<int>(level)]; }

namespace {

// time="…" level=… msg=…: what every plain line starts with.
constexpr std::string_view kTime = "time=\"", kLevel = "\" level=", kMsg = " msg=";

std::size_t plainHeadBound(Level level, std::string_view msg) {
  return kTime.size() + kLocalTimeMax + kLevel.size() + levelName(level).size() + kMsg.size() +
         msg.size() * kEscapedPerByte + kQuotes;
}

char* putPlainHead(char* p, std::chrono::system_clock::time_point now, Level level, std::string_view msg) {
  p = put(p, kTime);
  p = writeLocalTime(p, now);
  p = put(p, kLevel);
  p = put(p, levelName(level));
  if (!msg.empty()) {
    p = put(p, kMsg);
    p = putQuoted(p, msg);
  }
  return p;
}

}  // namespace

std::size_t formatPlainLine(std::string& buf, std::chrono::system_clock::time_point now, Level level,
                            std::string_view msg, std::span<const Field* const> fields) {
  std::size_t bound = plainHeadBound(level, msg) + fieldsBound(fields, 2) + 1;
  char* const start = prepare(buf, bound);
  char* p = putPlainHead(start, now, level, msg);
  for (const Field* f : fields) {
    *p++ = ' ';
    p = put(p, f->key);
    *p++ = '=';
    p = putValue(p, f->value);
  }
  *p++ = '\n';
  return static_cast<std::size_t>(p - start);
}

RenderedContext renderContext(const Fields& fields) {
  RenderedContext r;
  std::size_t bound = 0;
  for (const Field& f : fields) bound += 2 + f.key.size() + valueBound(f.value);
  r.text.resize(bound);
  char* const start = r.text.data();
  char* p = start;
  for (const Field& f : fields) {
    *p++ = ' ';
    p = put(p, f.key);
    *p++ = '=';
    p = putValue(p, f.value);
    r.segmentEnds.push_back(static_cast<std::size_t>(p - start));
  }
  r.text.resize(static_cast<std::size_t>(p - start));
  if (r.text.capacity() > r.text.size() + 1024) r.text.shrink_to_fit();  // escapes were fewer than feared
  return r;
}

std::size_t formatPlainLine(std::string& buf, std::chrono::system_clock::time_point now, Level level,
                            std::string_view msg, const Fields& context, const RenderedContext& rendered,
                            std::span<const Field* const> extra) {
  std::size_t bound = plainHeadBound(level, msg) + rendered.text.size() + fieldsBound(extra, 2) + 1;
  char* const start = prepare(buf, bound);
  char* p = putPlainHead(start, now, level, msg);
  // Copy the context's segments in runs, stopping where a field of the line comes between.
  auto segmentStart = [&](std::size_t i) { return i == 0 ? 0 : rendered.segmentEnds[i - 1]; };
  std::size_t next = 0;
  for (const Field* f : extra) {
    std::size_t upTo = next;
    while (upTo < context.size() && compareKeys(context[upTo].key, f->key) < 0) ++upTo;
    p = put(p, std::string_view(rendered.text).substr(segmentStart(next), segmentStart(upTo) - segmentStart(next)));
    next = upTo;
    if (next < context.size() && context[next].key == f->key) ++next;  // the line's value wins
    *p++ = ' ';
    p = put(p, f->key);
    *p++ = '=';
    p = putValue(p, f->value);
  }
  p = put(p, std::string_view(rendered.text).substr(segmentStart(next)));
  *p++ = '\n';
  return static_cast<std::size_t>(p - start);
}

std::size_t formatTerminalLine(std::string& buf, std::chrono::seconds sinceStart, Level level,
                               std::string_view msg, std::span<const Field* const> fields) {
  int index = static_cast<int>(level);
  std::string_view colour = kColours[index];
  std::size_t bound = colour.size() + 4 + kReset.size() + 2 + kNumberMax + 1 + msg.size() + kMessageWidth +
                      fieldsBound(fields, 2 + colour.size() + kReset.size()) + 1;
  char* const start = prepare(buf, bound);
  char* p = put(start, colour);
  p = put(p, kShortNames[index]);
  p = put(p, kReset);

  char seconds[kNumberMax];
  auto count = std::max<std::chrono::seconds::rep>(0, sinceStart.count());
  auto end = std::to_chars(seconds, seconds + sizeof seconds, count).ptr;
  *p++ = '[';
  for (auto digits = end - seconds; digits < 4; ++digits) *p++ = '0';
  p = put(p, std::string_view(seconds, static_cast<std::size_t>(end - seconds)));
  p = put(p, "] ");

  // Pad by characters, not bytes, so that columns line up with non-ASCII messages.
  p = put(p, msg);
  auto characters = static_cast<std::size_t>(
      std::count_if(msg.begin(), msg.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  for (; characters < kMessageWidth; ++characters) *p++ = ' ';

  for (const Field* f : fields) {
    *p++ = ' ';
    p = put(p, colour);
    p = put(p, f->key);
    p = put(p, kReset);
    *p++ = '=';
    p = putValue(p, f->value);
  }
  *p++ = '\n';
  return static_cast<std::size_t>(p - start);
}

}  // namespace skiff::logging::detail
