// The HTTPS link to the daemon cut (an nftables drop) while a real skiffd runs or stops a
// job's copy, and healed after the job ended: the copy's stop is owed, asked again with
// backoff, and paid once the link is back, by the same process or by the next one.
//
// Only this test's skiffd is cut: it reaches the daemon through an address of its own on
// loopback, which a table of the test's own translates to the daemon's; the drop names that
// address, so every other client of the daemon keeps its link.

#include "base/gcc_false_positives.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
// std::regex's compiler holds g++'s maybe-uninitialized report (base/gcc_false_positives.hpp).
SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#include <regex>
SKIFF_GCC_WARNING_ON
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::jobs::test {
namespace {

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::containerState;
using skiff::test::jobBody;
using skiff::test::shell;
using skiff::test::TempDir;
using skiff::test::writeFile;

constexpr int fileCount = 2000;
constexpr const char* owedLine = "copy stop owed: asking the daemon again until it is done";
constexpr const char* paidLine = "owed copy stop done";

// Tables a killed test process could not delete: named after their process, deleted once it
// is gone (the trap that a crash skips).
void deleteOrphanTables() {
  std::string tables = shell("nft list tables inet 2>/dev/null");
  std::regex named("table inet (skiff_test_([0-9]+)_[0-9a-f]+)");
  for (auto it = std::sregex_iterator(tables.begin(), tables.end(), named); it != std::sregex_iterator(); ++it) {
    pid_t owner = static_cast<pid_t>(std::stol((*it)[2].str()));
    if (owner != ::getpid() && ::kill(owner, 0) != 0) shell("nft delete table inet " + (*it)[1].str());
  }
}

// A loopback address that leads to the daemon's HTTPS port, and a switch that drops every
// packet sent to it; the table is deleted with the object.
class CuttableLink {
 public:
  CuttableLink() {
    static std::mutex numbering;
    std::lock_guard lock(numbering);
    std::mt19937 rng{std::random_device{}()};
    unsigned n = rng();
    address_ = "127.77." + std::to_string((n >> 8) % 250 + 1) + "." + std::to_string(n % 250 + 1);
    table_ = "skiff_test_" + std::to_string(::getpid()) + "_" + std::to_string(n % 0xffff);
    const std::string port = skiff::test::lxdHttpsPort();
    int status = 0;
    std::string out = shell("nft -f - 2>&1 <<'EOF'\ntable inet " + table_ + " {\n" +
                                "  chain nat_out { type nat hook output priority -100; ip daddr " + address_ +
                                " tcp dport " + port + " dnat ip to " + skiff::test::lxdHttpsHost() + ":" + port +
                                "; }\n  chain cut { type filter hook output priority -150; }\n}\nEOF",
                            &status);
    made_ = status == 0;
    EXPECT_TRUE(made_) << out;
  }
  ~CuttableLink() {
    if (made_) shell("nft delete table inet " + table_);
  }
  CuttableLink(const CuttableLink&) = delete;
  CuttableLink& operator=(const CuttableLink&) = delete;

  std::string remote() const { return "https://" + address_ + ":" + skiff::test::lxdHttpsPort(); }
  void cut() { shell("nft add rule inet " + table_ + " cut ip daddr " + address_ + " drop"); }
  void heal() { shell("nft flush chain inet " + table_ + " cut"); }

 private:
  std::string address_, table_;
  bool made_ = false;
};

// An lxc configuration whose default remote is the lab daemon over HTTPS at `remote`.
void useRemote(const TempDir& conf, const std::string& remote) {
  const std::string lab = skiff::test::labDir();
  writeFile(conf / "config.yml", "default-remote: lab\nremotes:\n  lab:\n    addr: " + remote + "\n    public: false\n");
  writeFile(conf / "client.crt", skiff::test::readFile(lab + "/client.crt"));
  writeFile(conf / "client.key", skiff::test::readFile(lab + "/client.key"));
  writeFile(conf / "servercerts/lab.crt", skiff::test::readFile(lab + "/server.crt"));
}

// Waits until the copy is stopped or gone; its last state otherwise.
std::string waitStoppedOrGone(const std::string& name, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string state = containerState(name);
  while (state == "RUNNING" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    state = containerState(name);
  }
  return state;
}

// One row: where the link is cut, and whether the process is killed and started again
// before the link heals.
struct Row {
  const char* name;
  const char* cutAt;  // the fault point at which the link is cut
  int status;         // the job's answer: the pull cut short fails, a landed job stays a success
  bool restart;
};
const Row rows[] = {
    {"while the command runs, before its files are pulled", "command-running", 500, false},
    {"during the stop", "stopping", 200, false},
    {"during the stop, paid at the next start", "stopping", 200, true},
};

struct CutRun {
  const Row* row;
  TempDir conf{"skiffd-conf-"}, dest{"skiffd-dest-"}, state{"skiffd-state-"};
  std::string id, body, log;
  int posted = 0, status = 0;
  bool paused = false, owed = false, answeredWhileCut = true, paid = false;
  std::string copyState = "RUNNING";
};

// One start at a time: each picks a free port, which two starts at once could both pick.
std::mutex starting;

std::unique_ptr<BackupService> startOn(CutRun& run, BackupService::Settings settings) {
  std::lock_guard lock(starting);
  settings["STATE_DIRECTORY"] = run.state.path();
  return std::make_unique<BackupService>(run.conf, run.dest, std::nullopt, settings);
}

void partition(CutRun& run, const std::string& source, const std::string& copyPrefix) {
  CuttableLink link;
  useRemote(run.conf, link.remote());
  // The pause is short: the link is cut while it lasts, the job then goes on into the cut.
  auto service = startOn(run, {{"SKIFF_TEST_PAUSE_AT", run.row->cutAt}, {"SKIFF_TEST_PAUSE_MS", "3000"}});
  auto posted = service->post(jobBody(source, "ls -1 /d/*", {"default"}, true));
  run.posted = posted.status;
  if (posted.status != 202) return;
  run.id = posted.requestId();
  run.paused = service->process().waitFor(std::string("fault point ") + run.row->cutAt + " reached", 180s);
  link.cut();
  run.owed = service->waitForLine(run.id, owedLine, 300s);
  run.answeredWhileCut = service->answers();
  if (run.row->restart) {
    // The debt must be stored before the kill: the owed line is written just before.
    std::this_thread::sleep_for(2s);
    ::kill(service->process().pid(), SIGKILL);
    service->process().waitExit();
    service.reset();
    link.heal();
    service = startOn(run, {});
  } else {
    auto outcome = service->waitForOutcome(run.id, nullptr, 300s);
    run.status = outcome.status;
    run.body = outcome.body;
    run.answeredWhileCut = run.answeredWhileCut && service->answers();
    link.heal();
  }
  // The longest pause between two tries is a minute; the try itself, and a loaded machine.
  run.paid = service->waitForLine(run.id, paidLine, 180s);
  run.copyState = waitStoppedOrGone(copyPrefix + run.id, 30s);
  run.log = service->log();
}

class Partition : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    deleteOrphanTables();
    setUpSource("skt-part-", "mkdir /d && cd /d && for i in $(seq 1 " + std::to_string(fileCount) +
                                 "); do echo $i > f$i; done");
    // Stopped: its copies run side by side (two overlapping copies of a running source can
    // hang in the daemon).
    shell("lxc stop --force " + source_->name());
  }
};

TEST_F(Partition, ACutLinkLeavesTheCopyStopOwedUntilTheLinkIsBack) {
  std::vector<std::unique_ptr<CutRun>> runs;
  for (const auto& row : rows) {
    runs.push_back(std::make_unique<CutRun>());
    runs.back()->row = &row;
  }
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run] { partition(*run, source_->name(), copyOf("")); });
  for (auto& thread : threads) thread.join();

  for (auto& run : runs) {
    SCOPED_TRACE(run->row->name);
    ASSERT_EQ(run->posted, 202);
    EXPECT_TRUE(run->paused) << "the process never reached " << run->row->cutAt;
    EXPECT_TRUE(run->owed) << run->log;
    EXPECT_TRUE(run->answeredWhileCut) << "the service's own API must answer while the daemon is away";
    if (!run->row->restart) {
      EXPECT_EQ(run->status, run->row->status) << run->body;
      if (run->row->status != 200) {
        EXPECT_FALSE(run->body.empty()) << "a failure says what failed";
      }
    }
    EXPECT_TRUE(run->paid) << run->log;
    EXPECT_NE(run->copyState, "RUNNING") << "the copy still runs once the link is back";
  }
}

}  // namespace
}  // namespace skiff::jobs::test
