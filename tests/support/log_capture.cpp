/*
 * Holds log output in an anonymous memory file and takes it apart for assertions. text() reads the
 * whole file anew on each call, so lines() and linesWith() include what was written up to then.
 * splitLines and lineIndex work on any text, while logFields turns one plain log line into a map
 * and leaves quoted values to unquote.
 */
#include "log_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace skiff::test {

// Close-on-exec keeps the file out of programs it was not handed to; a copy made with dup2 does
// not carry the flag.
LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

LogCapture::~LogCapture() { ::close(fd_); }

std::string LogCapture::text() const {
  // pread leaves the shared offset alone, so a writer (a child's copy of the descriptor
  // among them) goes on appending where it was.
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    // Zero is the end of the file and a negative value an error; either way the text read so far
    // is returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const { return splitLines(text()); }

std::vector<std::string> LogCapture::linesWith(std::string_view needle) const {
  std::vector<std::string> found;
  for (auto& line : lines())
    if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
  return found;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from, end - from));
  // "a\nb" ends with from at 2 and still adds "b"; "a\n" ends with from at the size and adds no
  // empty line.
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

int lineIndex(const std::vector<std::string>& lines, std::string_view needle, int from) {
  // Passing the last hit plus one as `from` finds the next match, which lets a caller check the
  // order of lines.
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return -1;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted value from just after its opening quote; `at` ends past the closing one.
std::string unquote(std::string_view line, std::size_t& at) {
  std::string value;
  while (at < line.size() && line[at] != '"') {
    char c = line[at++];
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (c != '\\' || at == line.size()) {
      value += c;
      continue;
    }
    char e = line[at++];
    switch (e) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case 'x':
        // Both digits must be there: \x1b becomes 1 * 16 + 11 = 27. Otherwise the two characters
        // \x are kept and reading goes on after them.
        if (at + 1 < line.size() && hexDigit(line[at]) >= 0 && hexDigit(line[at + 1]) >= 0) {
          value += static_cast<char>(hexDigit(line[at]) * 16 + hexDigit(line[at + 1]));
          at += 2;
        } else {
          value += "\\x";
        }
        break;
      default: value += e;  // \" and \\ stand for themselves
    }
  }
  // Without a closing quote this leaves `at` one past the size, which the bounds checks in
  // logFields take as the end.
  ++at;
  return value;
}

}  // namespace

// For example, level=info msg="a b" gives level "info" and msg "a b".
std::map<std::string, std::string> logFields(std::string_view line) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t equals = line.find('=', at), space = line.find(' ', at);
    // npos is the largest value, so a field at the end of the line, with no space after it, still
    // passes as key=value.
    if (equals == std::string_view::npos || equals > space) {  // a word without a value
      // After the last word this is npos, which ends the loop.
      at = space;
      continue;
    }
    std::string key(line.substr(at, equals - at));
    at = equals + 1;
    if (at < line.size() && line[at] == '"') {
      ++at;
      fields[key] = unquote(line, at);
    } else {
      std::size_t end = std::min(line.find(' ', at), line.size());
      fields[key] = std::string(line.substr(at, end - at));
      at = end;
    }
  }
  return fields;
}

}  // namespace skiff::test
