// The state directory failing under a serving skiffd: deleted while it runs, or full once a
// job's names are linked. Neither loses an outcome silently, and neither tells one that lies.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/container_state.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"

namespace skiff::store::test {
namespace {

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::TempDir;

class StateFaults : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() { setUpSource("skt-sfl-", "echo a > /a; echo b > /b"); }
  TempDir conf_{"skiffd-conf-"}, dest_{"skiffd-dest-"};
};

TEST_F(StateFaults, ADeletedStateDirectoryRefusesNewJobsWithAnErrorLine) {
  TempDir state("skiffd-state-");
  BackupService service(conf_, dest_, std::nullopt, {{"STATE_DIRECTORY", state.path()}});
  std::filesystem::remove_all(state.path());
  // A folder of the same name made again is not the one this process locked.
  std::filesystem::create_directory(state.path());
  Reply r = service.post(jobBody(source_->name(), "echo /a"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the job could not be stored: the state directory was deleted while the service ran\n");
  bool errorLine = false;
  for (auto& line : service.linesOf(r.requestId()))
    errorLine = errorLine || (line.find("level=error msg=\"job store write failed\"") != std::string::npos &&
                              line.find("error=\"the state directory was deleted while the service ran\"") !=
                                  std::string::npos);
  EXPECT_TRUE(errorLine) << service.log();
  EXPECT_TRUE(service.answers()) << "the service goes on serving";
  EXPECT_TRUE(listDir(dest_.path()).empty());
}

// The store fills up while the job's names are linked: the success it cannot store becomes
// a failure that leaves none of the names, and once the store can write again the failure is
// told once, also across a restart.
TEST_F(StateFaults, AStoreFullAfterLandingFailsTheJobAndRemovesItsNames) {
  TempDir mount("skiffd-small-");
  shell("mount -t tmpfs -o size=4m tmpfs " + mount.path());
  const std::string state = mount.path() + "/state";
  std::string id;
  {
    BackupService service(conf_, dest_, std::nullopt,
                          {{"STATE_DIRECTORY", state},
                           {"SKIFF_TEST_PAUSE_AT", "all-linked"},
                           {"SKIFF_TEST_PAUSE_MS", "3000"}});
    Reply posted = service.post(jobBody(source_->name(), "echo /a; echo /b"));
    ASSERT_EQ(posted.status, 202) << posted.body;
    id = posted.requestId();
    ASSERT_TRUE(service.process().waitFor("fault point all-linked reached", 120s)) << service.log();
    shell("dd if=/dev/zero of=" + mount.path() + "/filler bs=64k 2>/dev/null");
    ASSERT_TRUE(service.waitForLine(id, "msg=\"job store write failed\"")) << service.log();
    // Room again before the outcome is asked for, so that its collection is stored.
    ASSERT_TRUE(service.waitForLine(id, "msg=\"lxc stopped\"")) << service.log();
    shell("rm -f " + mount.path() + "/filler");
    Reply r = service.waitForOutcome(id);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("the job's outcome could not be stored: ", 0), 0u) << r.body;
    EXPECT_TRUE(listDir(dest_.path()).empty()) << "a failed job leaves none of its names";
    EXPECT_EQ(service.status(id).status, 404);
  }
  {
    BackupService again(conf_, dest_, std::nullopt, {{"STATE_DIRECTORY", state}});
    EXPECT_EQ(again.status(id).status, 404) << "told once" << again.log();
    EXPECT_TRUE(listDir(dest_.path()).empty());
  }
  // Lazily: the killed processes' last descriptors may still be closing.
  shell("umount -l " + mount.path());
}

}  // namespace
}  // namespace skiff::store::test
