// Backup jobs meeting faults from outside their request: a daemon that stops answering, and
// a command whose output never ends. Each case runs a skiffd of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"
#include "fault_proxy.hpp"
#include "../support/container_state.hpp"

namespace skiff::jobs::test {
namespace {

using skiff::test::containerState;

namespace fs = std::filesystem;
using skiff::test::BackupService;
using skiff::test::httpRequest;
using skiff::test::jobBody;
using skiff::test::lineIndex;
using skiff::test::readFile;
using skiff::test::Reply;

// The real daemon cannot be made unreachable for one client without disturbing every other
// user of it, so this test puts a proxy of its own socket in front of it and switches it off.
TEST(BackupSubmission, AnUnreachableDaemonAnswers503AndTheServiceKeepsServing) {
  skiff::test::TempDir dir("skiff-proxy-");
  {
    FaultProxy proxy(dir / "unix.socket", skiff::test::lxdSocket());
    BackupService skiffd(dir.path());

    proxy.stop();
    Reply r = skiffd.post(R"({"Name":"skt-no-such-container"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_GT(r.body.size(), 1u);
    EXPECT_EQ(r.body.back(), '\n');
    auto lines = skiffd.linesOf(r.requestId());
    int line = lineIndex(lines, "level=error msg=\"error getting containers\" error=");
    EXPECT_GE(line, 0) << skiffd.log();
    EXPECT_TRUE(skiffd.running());
    EXPECT_EQ(httpRequest(skiffd.port(), "GET", "/backup/list").status, 200);

    proxy.start();
    EXPECT_EQ(skiffd.post(R"({"Name":"skt-no-such-container"})").status, 404) << "the listing works again";
  }
}

// Output is held in memory until the job ends, so each stream is bounded: too long a
// file list (64 MiB) fails the job, too long an error text (64 KiB) is cut and says so.
TEST(BackupOutputBounds, StdoutPastTheBoundFailsTheJobAndStderrIsCut) {
  skiff::test::ScratchContainer source("skt-bound-");
  source.exec("printf x > /x");
  {
    BackupService skiffd;
    const std::string over = std::to_string((64 << 20) + 1);
    const std::size_t errBytes = (1 << 20) + 1;
    Reply a = skiffd.post(jobBody(source.name(), "head -c " + over + " /dev/zero | tr '\\0' /"));
    Reply b = skiffd.post(jobBody(source.name(), "head -c " + std::to_string(errBytes) + " /dev/zero >&2; echo /x"));
    ASSERT_EQ(a.status, 202);
    ASSERT_EQ(b.status, 202);

    Reply failed = skiffd.waitForOutcome(a.requestId());
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "standard output passed the 64 MiB bound\n");
    Reply passed = skiffd.waitForOutcome(b.requestId());
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(readFile(fs::path(skiffd.destination()) / "x"), "x");
    EXPECT_NE(skiffd.log().find("cut: " + std::to_string(errBytes - (64 << 10)) + " more bytes past the 64 KiB bound"),
              std::string::npos)
        << "the logged error text says it was cut";
  }
  skiff::test::deleteContainersWithPrefix(source.name() + "-backup-");
}

// A command that never stops writing would fill the daemon's host with its recorded output:
// the job fails soon after the bound is passed, its copy is stopped (which ends the command),
// and the files are deleted. The copies are kept, so their log folders can be looked at after.
TEST(BackupOutputBounds, AnEndlessWriterFailsTheJobAndLeavesNothingOnTheHost) {
  skiff::test::ScratchContainer source("skt-endless-");
  struct Case {
    const char* script;
    const char* failure;
  };
  const Case cases[] = {
      {"yes /etc/hostname", "standard output passed the 64 MiB bound\n"},
      {"yes /etc/hostname >&2", "standard error passed the 64 MiB bound\n"},
  };
  {
    BackupService skiffd;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      Reply posted = skiffd.post(jobBody(source.name(), c.script));
      ASSERT_EQ(posted.status, 202);
      const std::string id = posted.requestId();
      const std::string copy = source.name() + "-backup-" + id;

      // The largest the recorded output grows on the host, looked at while the job runs.
      std::atomic<bool> ended{false};
      std::uintmax_t largest = 0;
      std::thread watcher([&] {
        while (!ended) {
          std::uintmax_t sum = 0;
          for (const auto& [file, size] : skiff::test::execOutputOnHost(copy)) sum += size;
          largest = std::max(largest, sum);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      Reply outcome = skiffd.waitForOutcome(id, nullptr, std::chrono::seconds(60));
      const bool stopped = skiffd.waitForLine(id, "msg=\"lxc stopped\"");
      ended = true;
      watcher.join();

      EXPECT_EQ(outcome.status, 500);
      EXPECT_EQ(outcome.body, c.failure);
      EXPECT_GE(lineIndex(skiffd.linesOf(id), "level=error msg=\"exec output too large\""), 0) << skiffd.log();
      EXPECT_TRUE(stopped) << skiffd.log();
      EXPECT_EQ(containerState(copy), "STOPPED");
      // The bound plus what the command writes while the job notices and stops it (a poll is at
      // most about half a second behind); unbounded, it grows by ~300 MB/s here.
      EXPECT_GT(largest, 0u) << "the files were looked at where the daemon keeps them";
      EXPECT_LT(largest, std::uintmax_t{1} << 30);
      EXPECT_TRUE(skiff::test::execOutputOnHost(copy).empty());
    }
  }
  skiff::test::deleteContainersWithPrefix(source.name() + "-backup-");
}

}  // namespace
}  // namespace skiff::jobs::test
