// kill -9 of the real skiffd at each step boundary of a job's life, then a new process on the
// same state directory and destination: the job's outcome is told once and is either all its
// files or none of its names, and nothing of it is left on the daemon.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::store::test {
namespace {

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::containerState;
using skiff::test::waitAllGone;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::TempDir;

constexpr int fileCount = 12;
constexpr const char* interrupted = "interrupted: the service stopped before the job ended\n";

// The command output the daemon recorded for `copy` and still keeps on its host.
std::vector<std::string> recordedOutput(const std::string& copy) {
  std::vector<std::string> found;
  const char* lxdDir = std::getenv("LXD_DIR");
  std::filesystem::path logs = std::filesystem::path(lxdDir ? lxdDir : "/var/lib/lxd") / "logs" / copy;
  std::error_code ec;
  if (!std::filesystem::is_directory(logs, ec)) return found;
  for (auto& name : listDir(logs))
    if (name.rfind("exec_", 0) == 0) found.push_back(name);
  return found;
}

// One boundary: where the process dies, and whether the job had every name linked by then.
struct Point {
  const char* name;
  bool allLanded;
};
const Point points[] = {
    {"copy-requested", false}, {"copy-made", false},   {"started", false},  {"command-running", false},
    {"first-linked", false},   {"half-linked", false}, {"all-linked", false}, {"stopping", true},
    {"stopped", true},         {"outcome-stored", true}, {"collected", true},
};

class KillPoints : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-kill-", "for i in $(seq 1 " + std::to_string(fileCount) + "); do echo $i > /f$i; done");
    // Stopped: its copies run side by side (two overlapping copies of a running source can
    // hang in the daemon), each case's process making its own.
    skiff::test::lxc("stop --force " + source_->name());
  }
};

// What one boundary's run saw, checked on the test's thread.
struct KillRun {
  const Point* point;
  TempDir conf{"skiffd-conf-"}, dest{"skiffd-dest-"}, state{"skiffd-state-"};
  std::string id;
  Reply posted;
  bool paused = false;
  int firstStatus = 0;  // "collected" only: the answer before the kill
  Reply afterRestart, again;
  std::set<std::string> landed;
  std::string recoveryLog;
};

// One start at a time: each picks a free port, which two starts at once could both pick.
std::mutex starting;

std::unique_ptr<BackupService> startOn(KillRun& run, BackupService::Settings settings) {
  std::lock_guard lock(starting);
  settings["STATE_DIRECTORY"] = run.state.path();
  return std::make_unique<BackupService>(run.conf, run.dest, std::nullopt, settings);
}

void killAt(KillRun& run, const std::string& source) {
  const std::string point = run.point->name;
  {
    auto started = startOn(run, {{"SKIFF_TEST_PAUSE_AT", point}, {"SKIFF_TEST_PAUSE_MS", "300000"}});
    BackupService& service = *started;
    run.posted = service.post(jobBody(source, "ls -1 /f*", {"default"}, true));
    if (run.posted.status != 202) return;
    run.id = run.posted.requestId();
    if (point == "collected") run.firstStatus = service.waitForOutcome(run.id).status;
    run.paused = service.process().waitFor("fault point " + point + " reached", 180s);
    ::kill(service.process().pid(), SIGKILL);
    service.process().waitExit();
  }
  auto restarted = startOn(run, {});
  BackupService& service = *restarted;
  run.recoveryLog = service.log();
  run.afterRestart = service.status(run.id);
  run.again = service.status(run.id);
  run.landed = listDir(run.dest.path());
}

TEST_F(KillPoints, EachBoundaryEndsInAllFilesOrNoNamesTellsItOnceAndLeavesNoCopy) {
  std::vector<std::unique_ptr<KillRun>> runs;
  for (const auto& point : points) {
    runs.push_back(std::make_unique<KillRun>());
    runs.back()->point = &point;
  }
  // Side by side: each run has its own process, state and destination; the copies are of a
  // stopped source, which the daemon copies without freezing it.
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run] { killAt(*run, source_->name()); });
  for (auto& thread : threads) thread.join();

  // One deadline for all the copies, so that copies left behind fail the case rather than
  // its time limit.
  std::vector<std::string> copies;
  for (auto& run : runs)
    if (!run->id.empty()) copies.push_back(copyOf(run->id));
  const std::map<std::string, std::string> left = waitAllGone(copies);

  std::set<std::string> allFiles;
  for (int i = 1; i <= fileCount; ++i) allFiles.insert("f" + std::to_string(i));
  for (auto& run : runs) {
    const std::string point = run->point->name;
    SCOPED_TRACE(point);
    ASSERT_FALSE(run->id.empty()) << run->posted.status << " " << run->posted.body;
    EXPECT_TRUE(run->paused) << "the process never reached the point";
    if (point == "collected") {
      EXPECT_EQ(run->firstStatus, 200);
      EXPECT_EQ(run->afterRestart.status, 404) << "told once, also across the kill";
    } else if (run->point->allLanded) {
      EXPECT_EQ(run->afterRestart.status, 200) << run->afterRestart.body << run->recoveryLog;
    } else {
      EXPECT_EQ(run->afterRestart.status, 500);
      EXPECT_EQ(run->afterRestart.body, interrupted);
    }
    EXPECT_EQ(run->again.status, 404);
    EXPECT_EQ(run->landed, run->point->allLanded ? allFiles : std::set<std::string>{}) << run->recoveryLog;
    EXPECT_EQ(left.count(copyOf(run->id)), 0u) << "an ephemeral copy outlived its job";
    EXPECT_TRUE(recordedOutput(copyOf(run->id)).empty()) << "recorded output left on the daemon's host";
  }
}

}  // namespace
}  // namespace skiff::store::test
