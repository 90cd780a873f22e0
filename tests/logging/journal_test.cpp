// The journal sink against the real systemd-journald, read back with journalctl.

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

namespace json = boost::json;

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// journalctl writes a field as a string, or as an array of byte values when it holds
// bytes it does not print.
std::string fieldText(const json::object& entry, const char* name) {
  const json::value* v = entry.if_contains(name);
  if (!v) return "<missing " + std::string(name) + ">";
  if (v->is_string()) return std::string(v->as_string());
  std::string bytes;
  if (v->is_array()) {
    for (const auto& b : v->as_array()) bytes.push_back(static_cast<char>(b.to_number<int>()));
  }
  return bytes;
}

// The entries tagged with this test id, once at least `count` have arrived (journald
// stores them a moment after they are sent).
std::vector<json::object> entriesOf(const std::string& testId, std::size_t count) {
  std::vector<json::object> entries;
  for (int attempt = 0; attempt < 100; ++attempt) {
    entries.clear();
    std::istringstream lines(skiff::test::shell("journalctl -o json --all --no-pager TESTID=" + testId));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) entries.push_back(json::parse(line).as_object());
    }
    if (entries.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return entries;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    if (::stat(kJournalSocket, &st) != 0) GTEST_SKIP() << "no journald: run scripts/peers-up.sh";
    logger_.setLevel(Level::debug);
    logger_.attachJournal();
  }
  std::string testId_ = skiff::test::uniqueName("skifflog");
  skiff::test::LogCapture out_;
  Logger logger_{Level::info, out_.fd()};
  Entry log_ = Entry(logger_).with("testID", testId_);
};

TEST_F(Journal, GetsEveryLevelWithItsSyslogPriority) {
  EXPECT_EQ(skiff::test::runForked([this] { log_.fatal("fatal"); }), 1);

  EXPECT_THROW(log_.panic("panic"), std::runtime_error);
  log_.error("error");
  log_.warning("warning");
  log_.info("info");
  log_.debug("debug");

  std::map<std::string, std::string> priorities;
  for (const auto& e : entriesOf(testId_, 6)) priorities[fieldText(e, "MESSAGE")] = fieldText(e, "PRIORITY");
  std::map<std::string, std::string> expected{{"panic", "0"}, {"fatal", "2"},  {"error", "3"},
                                              {"warning", "4"}, {"info", "6"}, {"debug", "7"}};
  EXPECT_EQ(priorities, expected);
  // Standard error gets every line as well (the fatal one in the child's copy of the file).
  std::string text = out_.text();
  for (const char* level : {"panic", "fatal", "error", "warning", "info", "debug"}) {
    EXPECT_NE(text.find(std::string("level=") + level + " msg=" + level), std::string::npos) << level;
  }
}

TEST_F(Journal, NamesFieldsByUpperCaseKeysAndSendsValuesUnquoted) {
  log_.with("reqID", "ab12")
      .info("", {{"stdout_bytes", 42},
                 {"ephemeral", true},
                 {"error", Failure{R"(open "/x": denied)"}},
                 {"stdout", "line one\nline two\n"},
                 {"content-type", "a b"},
                 {"_private", "p"}});
  auto entries = entriesOf(testId_, 1);
  ASSERT_EQ(entries.size(), 1u);
  const json::object& e = entries[0];
  EXPECT_EQ(fieldText(e, "PRIORITY"), "6");
  EXPECT_EQ(fieldText(e, "MESSAGE"), "");
  EXPECT_EQ(fieldText(e, "REQID"), "ab12");
  EXPECT_EQ(fieldText(e, "STDOUT_BYTES"), "42");
  EXPECT_EQ(fieldText(e, "EPHEMERAL"), "true");
  EXPECT_EQ(fieldText(e, "ERROR"), R"(open "/x": denied)");
  EXPECT_EQ(fieldText(e, "STDOUT"), "line one\nline two\n");
  // Names the journal would drop are mended rather than lost.
  EXPECT_EQ(fieldText(e, "CONTENT_TYPE"), "a b");
  EXPECT_EQ(fieldText(e, "X_PRIVATE"), "p");
  EXPECT_NE(out_.text().find(R"( stdout="line one\nline two\n" stdout_bytes=42)"), std::string::npos);
}

TEST_F(Journal, CarriesAValueOfOneMebibyteIntact) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = i % 1000 == 999 ? '\n' : static_cast<char>('a' + i * 7 % 26);
  log_.info("big", {{"payload", big}});
  auto entries = entriesOf(testId_, 1);
  ASSERT_EQ(entries.size(), 1u);
  std::string got = fieldText(entries[0], "PAYLOAD");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the value arrived changed";
}

// The real socket must stay for everyone else, so the child hides it: in a mount
// namespace of its own (we run as root) it mounts an empty tmpfs over the journal's
// folder, which only the child sees. A stale socket file nobody reads then makes the
// send itself fail.
TEST_F(Journal, ReportsALostJournalAndStillWritesTheLine) {
  test::ScopedTimeZone utc("UTC");
  logger_.setClock([] { return test::at(1772368496); });
  int status = skiff::test::runForked([this] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    log_.info("before");
    if (::mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    log_.info("gone");
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kJournalSocket);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(78);
    ::close(s);
    log_.info("refused");
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(status, 0);

  std::string line = "time=\"2026-03-01T12:34:56Z\" level=info msg=";
  EXPECT_EQ(out_.text(), line + "before testID=" + testId_ + "\n" +                      //
                             "Failed to fire hook: No such file or directory\n" +        //
                             line + "gone testID=" + testId_ + "\n" +                    //
                             "Failed to fire hook: Connection refused\n" +               //
                             line + "refused testID=" + testId_ + "\n");
  auto entries = entriesOf(testId_, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(fieldText(entries[0], "MESSAGE"), "before");
  struct stat st {};
  EXPECT_TRUE(::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode)) << "the real socket must be untouched";
}

}  // namespace
}  // namespace skiff::logging
