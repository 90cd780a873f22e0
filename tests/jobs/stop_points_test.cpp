// Jobs cut short at every step of their life, many at once: by a cancel, by their deadline and
// by the service's SIGTERM. However the stop meets the copy (requested, being made, starting,
// running the command, pulling), no copy runs and no ephemeral copy exists 20 s after the last
// answer.

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::jobs {
namespace {

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::containerState;
using skiff::test::jobBody;
using skiff::test::Reply;
using skiff::test::TempDir;

constexpr int jobsPerWay = 24;
// Long enough that the later jobs are still in their command when they are stopped, short
// enough that the earlier ones reach the pull.
constexpr const char* script = "sleep 3; ls -1 /f*";

// One way of cutting jobs short, and what it saw.
struct Way {
  const char* name;
  BackupService::Settings settings;
  std::vector<std::string> ids;
  std::vector<int> statuses;
  std::vector<std::string> logs;  // each job's lines, for a copy found left
};

std::mutex starting;  // one start at a time: each picks a free port

void cutShort(Way& way, const std::string& source) {
  TempDir conf("skiffd-conf-"), dest("skiffd-dest-"), state("skiffd-state-");
  BackupService::Settings settings = way.settings;
  settings["STATE_DIRECTORY"] = state.path();
  std::unique_ptr<BackupService> service;
  {
    std::lock_guard lock(starting);
    service = std::make_unique<BackupService>(conf, dest, std::nullopt, settings);
  }
  const std::string name = way.name;
  std::vector<std::thread> cancels;
  for (int i = 0; i < jobsPerWay; ++i) {
    Reply r = service->post(jobBody(source, script, {"default"}, true));
    if (r.status != 202) continue;
    way.ids.push_back(r.requestId());
    // Cancels spread over the jobs' steps: the first ones meet the copy being requested or
    // made, the later ones its start, the command or the pull.
    if (name == "cancel")
      cancels.emplace_back([port = service->port(), id = r.requestId(), i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * i));
        skiff::test::httpRequest(port, "DELETE", "/backup", "", {{"Request-Id", id}});
      });
  }
  for (auto& cancel : cancels) cancel.join();
  if (name == "sigterm") {
    std::this_thread::sleep_for(1500ms);
    ::kill(service->process().pid(), SIGTERM);
    service->process().waitExit(60s);
    std::lock_guard lock(starting);
    service = std::make_unique<BackupService>(conf, dest, std::nullopt,
                                              BackupService::Settings{{"STATE_DIRECTORY", state.path()}});
  }
  for (auto& id : way.ids) way.statuses.push_back(service->waitForOutcome(id).status);
  std::this_thread::sleep_for(2s);  // the last copies' stops are logged after the answers
  for (auto& id : way.ids) {
    std::string lines;
    for (auto& line : service->linesOf(id)) lines += line + "\n";
    way.logs.push_back(std::move(lines));
  }
}

class StopPoints : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-stp-", "for i in $(seq 1 40); do echo $i > /f$i; done");
    // Stopped: its copies run side by side.
    skiff::test::lxc("stop --force " + source_->name());
  }
};

TEST_F(StopPoints, NoCopyRunsAndNoEphemeralCopyIsLeftTwentySecondsAfterTheLastAnswer) {
  Way ways[] = {
      {"cancel", {}, {}, {}},
      {"deadline", {{"JOB_TIMEOUT", "2s"}}, {}, {}},
      {"sigterm", {}, {}, {}},
  };
  std::vector<std::thread> threads;
  for (auto& way : ways) threads.emplace_back([&way] { cutShort(way, source_->name()); });
  for (auto& thread : threads) thread.join();
  std::this_thread::sleep_for(20s);
  for (auto& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_GE(way.ids.size(), std::size_t(20)) << "jobs accepted";
    int left = 0;
    for (std::size_t i = 0; i < way.ids.size(); ++i) {
      EXPECT_TRUE(way.statuses[i] == 500 || way.statuses[i] == 200) << way.statuses[i];
      std::string state = containerState(copyOf(way.ids[i]));
      EXPECT_EQ(state, "") << copyOf(way.ids[i]) << "\n" << way.logs[i];
      left += !state.empty();
    }
    RecordProperty(std::string(way.name) + "_copies_left", left);
  }
}

}  // namespace
}  // namespace skiff::jobs
