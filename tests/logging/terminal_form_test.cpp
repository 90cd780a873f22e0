// The terminal form: what a logger writes when its output is a terminal.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../support/log_capture.hpp"
#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"
#include "logging/process_start.hpp"

namespace skiff::logging {
namespace {

// A pseudo-terminal in raw mode, so that the bytes read back are the bytes written.
class PseudoTerminal {
 public:
  // The logger gets the slave side, which counts as a terminal, and the test reads from the
  // master. Without raw mode the terminal would turn each "\n" into "\r\n". O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("no pty slave");
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  int fd() const { return slave_; }

  // Everything written so far.
  std::string drain() {
    std::string out;
    // The slave stays open, so no end of file marks the end of the output; 200 ms without new
    // bytes does instead.
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Counts bytes, so it suits ASCII only. s must not be longer than width, or the subtraction wraps
// round to a huge count.
std::string pad(std::string s, std::size_t width) { return s + std::string(width - s.size(), ' '); }

struct LevelCase {
  Level level;
  const char* colour;
  const char* name;
};

TEST(TerminalForm, ColoursTheLevelAndKeysCountsSecondsAndPadsTheMessage) {
  const LevelCase cases[] = {
      {Level::error, "31", "ERRO"},
      {Level::warning, "33", "WARN"},
      {Level::info, "36", "INFO"},
      {Level::debug, "37", "DEBU"},
  };
  PseudoTerminal tty;
  Logger logger(Level::debug, tty.fd());
  // 75.9 seconds after the start must show as [0075]: the fraction is cut, not rounded, and zeros
  // fill up to four digits.
  logger.setClock([] { return detail::processStart() + std::chrono::milliseconds(75'900); });
  std::string expected;
  for (const auto& c : cases) {
    // reqID is passed before path but expected after it, as keys are sorted here too.
    logger.write(c.level, "copying container", {{"reqID", "ab12"}, {"path", "/a b"}});
    std::string on = std::string("\x1b[") + c.colour + "m", off = "\x1b[0m";
    expected += on + c.name + off + "[0075] " + pad("copying container", 44) +  //
                " " + on + "path" + off + "=\"/a b\"" +                         //
                " " + on + "reqID" + off + "=ab12\n";
  }
  EXPECT_EQ(tty.drain(), expected);
}

TEST(TerminalForm, SecondsGrowPastFourDigitsAndLongMessagesAreNotCut) {
  PseudoTerminal tty;
  Logger logger(Level::info, tty.fd());
  logger.setClock([] { return detail::processStart() + std::chrono::seconds(12345); });
  std::string longMessage(50, 'm');
  logger.write(Level::info, longMessage, {});
  logger.write(Level::info, "grüße", {});  // padded by characters, not bytes
  // The context's z comes after the line's own k, and the empty message still takes up its full
  // column of 44 blanks.
  Entry(logger).with("z", 1).info("", {{"k", 1}});
  // "grüße" is 5 characters but 7 bytes, so 44 - 5 = 39 blanks follow; pad() would add only 37.
  EXPECT_EQ(tty.drain(), "\x1b[36mINFO\x1b[0m[12345] " + longMessage + "\n" +
                             "\x1b[36mINFO\x1b[0m[12345] grüße" + std::string(39, ' ') + "\n" +
                             "\x1b[36mINFO\x1b[0m[12345] " + std::string(44, ' ') +
                             " \x1b[36mk\x1b[0m=1 \x1b[36mz\x1b[0m=1\n");
}

TEST(TerminalForm, IsChosenOnceAtTheFirstLine) {
  PseudoTerminal tty;
  skiff::test::LogCapture file;
  // A duplicate, so that dup2 can later put the terminal behind the logger's descriptor number
  // without touching the one that file owns.
  int fd = ::dup(file.fd());
  Logger logger(Level::info, fd);
  logger.setClock([] { return test::at(0); });
  test::ScopedTimeZone utc("UTC");
  logger.write(Level::info, "first", {});
  ::dup2(tty.fd(), fd);  // the same descriptor is now a terminal: the form stays plain
  logger.write(Level::info, "second", {});
  ::close(fd);
  // Only the second line reached the terminal, and in plain form; the first went to the file.
  EXPECT_EQ(tty.drain(), "time=\"1970-01-01T00:00:00Z\" level=info msg=second\n");

  Logger fresh(Level::info, tty.fd());
  fresh.write(Level::info, "third", {});
  // This logger keeps the real clock, so the seconds are unknown; the 14 bytes compared end at the
  // opening bracket (5 + 4 + 4 + 1).
  EXPECT_EQ(tty.drain().substr(0, 14), "\x1b[36mINFO\x1b[0m[");
}

}  // namespace
}  // namespace skiff::logging
