// The plain form: what a logger writes when its output is no terminal.

#include <gtest/gtest.h>

#include <string>

#include "../support/log_capture.hpp"
#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

using skiff::test::LogCapture;
using test::at;
using test::ScopedTimeZone;

constexpr std::int64_t kNoon = 1772368496;  // 2026-03-01T12:34:56Z
// Start of every info line logged at kNoon in UTC; a level other than info needs its own text.
const std::string kPrefix = "time=\"2026-03-01T12:34:56Z\" level=info";

// name only labels a failed comparison; written is the text expected right after "v=".
struct ValueCase {
  const char* name;
  Value value;
  std::string written;
};

// Members are built in this order and destroyed in reverse, so the zone is in force before the
// logger exists and is restored only after the logger and its output are gone.
class PlainForm : public ::testing::Test {
 protected:
  ScopedTimeZone utc_{"UTC"};
  LogCapture out_;
  Logger logger_{Level::info, out_.fd()};
  void SetUp() override {
    logger_.setClock([] { return at(kNoon, 999); });  // whole seconds: the fraction is cut
  }
};

TEST_F(PlainForm, WritesEachValueBareOrQuoted) {
  // Values holding control bytes give their length, because a plain literal would end at the nul
  // byte. The literal "a\x01" "b\x7f" is split since \x01b would be read as a single hex escape.
  const ValueCase cases[] = {
      {"letters digits and the bare marks", "azAZ09-._/@^+", "azAZ09-._/@^+"},
      {"empty", "", ""},
      {"blank", "two words", R"("two words")"},
      {"equals and colon", "http://host:80/?a=b", R"("http://host:80/?a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(C:\dir)", R"("C:\\dir")"},
      {"line feed", "one\ntwo", R"("one\ntwo")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"carriage return", "a\rb", R"("a\rb")"},
      {"other control bytes", std::string("a\x01" "b\x7f", 4), R"("a\x01b\x7f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\x00b")"},
      {"printable non-ASCII", "grüße ✓", "\"grüße ✓\""},
      {"byte that is no UTF-8", "a\xff", R"("a\xff")"},
      {"integer", 42, "42"},
      {"negative integer", -7, "-7"},
      {"largest integer", INT64_MAX, "9223372036854775807"},
      {"unsigned", std::size_t{18}, "18"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"failure", Failure{"open /x: no such file"}, R"("open /x: no such file")"},
      {"one-word failure", Failure{"EOF"}, "EOF"},
  };
  std::string expected;
  for (const auto& c : cases) {
    logger_.write(Level::info, "", {{"v", c.value}});
    expected += kPrefix + " v=" + c.written + "\n";
  }
  // Compare line by line so that a failure names its case.
  std::string got = out_.text();
  // Two positions, because a wrongly written value may differ in length from the expected one and
  // the two texts then drift apart.
  std::size_t from = 0, efrom = 0;
  for (const auto& c : cases) {
    std::size_t end = got.find('\n', from), eend = expected.find('\n', efrom);
    // Stops the test when lines are missing; going on would compute from npos. The expected text
    // needs no such check, as it holds one line feed per case.
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(got.substr(from, end - from), expected.substr(efrom, eend - efrom)) << c.name;
    from = end + 1;
    efrom = eend + 1;
  }
  // Catches what the loop cannot see: anything written after the last case.
  EXPECT_EQ(got, expected);
}

TEST_F(PlainForm, MessageIsQuotedLikeAValueAndLeftOutWhenEmpty) {
  logger_.write(Level::info, "starting server on port :8080", {});
  logger_.write(Level::info, "done", {});
  logger_.write(Level::info, "", {{"a", 1}});
  EXPECT_EQ(out_.text(), kPrefix + " msg=\"starting server on port :8080\"\n" +  //
                             kPrefix + " msg=done\n" +                             //
                             kPrefix + " a=1\n");
}

TEST_F(PlainForm, FieldsFollowInByteOrderOfKeysAndALaterKeyWins) {
  // b is given as 1 and then 4, and only 4 is written. Byte order puts upper case before the
  // underscore and that before lower case, hence Zed, _x, b.
  logger_.write(Level::info, "m",
                {{"url", "/backup"}, {"reqID", "ab12"}, {"b", 1}, {"Zed", 2}, {"_x", 3}, {"b", 4}, {"ip", "::1"}});
  EXPECT_EQ(out_.text(), kPrefix + " msg=m Zed=2 _x=3 b=4 ip=\"::1\" reqID=ab12 url=/backup\n");
}

// The threshold moves from info to debug to error on one logger, so each change must take effect
// from the next line on.
TEST_F(PlainForm, WritesOnlyLevelsAtOrAboveTheThreshold) {
  logger_.write(Level::debug, "hidden", {});
  logger_.write(Level::info, "shown", {});
  logger_.setLevel(Level::debug);
  logger_.write(Level::debug, "now shown", {});
  logger_.setLevel(Level::error);
  logger_.write(Level::warning, "hidden", {});
  logger_.write(Level::error, "shown", {});
  EXPECT_FALSE(logger_.enabled(Level::warning));
  EXPECT_TRUE(logger_.enabled(Level::fatal));
  EXPECT_EQ(out_.text(), kPrefix + " msg=shown\n" +
                             "time=\"2026-03-01T12:34:56Z\" level=debug msg=\"now shown\"\n" +
                             "time=\"2026-03-01T12:34:56Z\" level=error msg=shown\n");
}

TEST_F(PlainForm, PanicLineIsWrittenThenThrown) {
  Entry log(logger_);
  // Unlike a fatal line, a panic leaves the process running, so the exception can be caught here
  // and the output read afterwards.
  EXPECT_THROW(log.panic("gone wrong", {{"k", "v"}}), std::runtime_error);
  EXPECT_EQ(out_.text(), "time=\"2026-03-01T12:34:56Z\" level=panic msg=\"gone wrong\" k=v\n");
}

TEST_F(PlainForm, ContextsCarryTheirFieldsAndDerivingLeavesTheParentAlone) {
  // job starts from the fields of request, adds container and overrides reqID; request must still
  // log r1 after that.
  Entry request = Entry(logger_).with({{"reqID", "r1"}, {"url", "/backup"}});
  Entry job = request.with("container", "c1").with("reqID", "r2");
  request.info("req");
  // These fields hold for this one line: url=/other hides the context's /backup, yet the count
  // checked below stays at container, reqID and url.
  job.info("job", {{"url", "/other"}, {"extra", true}});
  Entry().info("writes nowhere");
  EXPECT_EQ(job.fields().size(), 3u);  // reqID replaced in place, not repeated
  EXPECT_EQ(out_.text(), kPrefix + " msg=req reqID=r1 url=/backup\n" +
                             kPrefix + " msg=job container=c1 extra=true reqID=r2 url=/other\n");
}

// written begins with a blank, as it directly follows kPrefix; the message is empty in these
// lines.
struct MergeCase {
  Fields line;
  const char* written;
};

// A context writes its fields ahead of time; the line's own fields must still fall into
// key order among them and replace theirs.
TEST_F(PlainForm, LineFieldsMergeIntoTheContextInKeyOrder) {
  // The cases put a field before, after and between those of the context, or replace them. In the
  // last one a is given as 0 and then 5, so 5 wins, while b, d and f all take the line's values.
  const MergeCase cases[] = {
      {{}, " b=1 d=2 f=3"},
      {{{"a", 0}}, " a=0 b=1 d=2 f=3"},
      {{{"g", 0}}, " b=1 d=2 f=3 g=0"},
      {{{"d", 9}}, " b=1 d=9 f=3"},
      {{{"e", 0}, {"c", 0}}, " b=1 c=0 d=2 e=0 f=3"},
      {{{"f", 8}, {"a", 0}, {"d", 7}, {"a", 5}, {"b", 6}}, " a=5 b=6 d=7 f=8"},
  };
  // Built out of key order and in two steps, so the context itself has to sort f, b and d before
  // any line is merged in.
  Entry context = Entry(logger_).with({{"f", 3}, {"b", 1}}).with("d", 2);
  std::string expected;
  for (const auto& c : cases) {
    context.info("", c.line);
    expected += kPrefix + c.written + "\n";
  }
  EXPECT_EQ(out_.text(), expected);
}

struct TimeCase {
  const char* tz;
  std::int64_t when;
  const char* written;
};

TEST(PlainFormTime, IsLocalRfc3339WithZoneOffset) {
  // POSIX rules count offsets westwards, so XST-05:30 lies east of UTC: 12:34:56 becomes
  // 18:04:56+05:30. The clock adds 500 ms to each instant, so the last case is half a second
  // before the epoch; cutting towards zero would give 00:00:00 of 1970.
  const TimeCase cases[] = {
      {"UTC", kNoon, "2026-03-01T12:34:56Z"},
      {"Europe/Berlin", kNoon, "2026-03-01T13:34:56+01:00"},
      {"Europe/Berlin", 1782900000, "2026-07-01T12:00:00+02:00"},  // summer time
      {"America/St_Johns", kNoon, "2026-03-01T09:04:56-03:30"},
      {"XST-05:30", kNoon, "2026-03-01T18:04:56+05:30"},  // POSIX rule, no zone file needed
      {"Europe/London", kNoon, "2026-03-01T12:34:56Z"},    // zero offset is written Z
      {"UTC", -1, "1969-12-31T23:59:59Z"},                 // before the epoch: floored, not rounded up
  };
  for (const auto& c : cases) {
    // Zone, output and logger are new for each case, so nothing remembered from one zone can reach
    // the next.
    ScopedTimeZone zone(c.tz);
    LogCapture out;
    Logger logger(Level::info, out.fd());
    logger.setClock([&] { return at(c.when, 500); });
    logger.write(Level::info, "", {});
    EXPECT_EQ(out.text(), std::string("time=\"") + c.written + "\" level=info\n") << c.tz << " " << c.when;
  }
}

// The clock stands still and one logger serves both zones, so a time text reused merely because
// the second is unchanged would show the UTC time twice.
TEST(PlainFormTime, FollowsAZoneChangeWithinTheSameSecond) {
  LogCapture out;
  Logger logger(Level::info, out.fd());
  logger.setClock([] { return at(kNoon); });
  {
    ScopedTimeZone zone("UTC");
    logger.write(Level::info, "", {});
  }
  {
    ScopedTimeZone zone("XST-05:30");
    logger.write(Level::info, "", {});
  }
  EXPECT_EQ(out.text(),
            "time=\"2026-03-01T12:34:56Z\" level=info\n"
            "time=\"2026-03-01T18:04:56+05:30\" level=info\n");
}

}  // namespace
}  // namespace skiff::logging
