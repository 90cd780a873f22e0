#pragma once
// Lines written by a logger or by a child process, caught in memory and read back.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace skiff::test {

// An in-memory file to hand to a logger or a child as its output. It is no terminal, so a
// logger writing here uses the plain form.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int fd() const { return fd_; }
  // Everything written so far.
  std::string text() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> linesWith(std::string_view needle) const;

 private:
  int fd_;
};

// The lines of `text` without their line feeds; an unfinished last line counts as well.
std::vector<std::string> splitLines(const std::string& text);
// Index of the first line from `from` on that contains `needle`, or -1.
int lineIndex(const std::vector<std::string>& lines, std::string_view needle, int from = 0);

// The key=value fields of one plain log line ("msg" and "level" among them), values with
// their quotes and escapes undone. A later key wins.
std::map<std::string, std::string> logFields(std::string_view line);

}  // namespace skiff::test
