// Jobs across the service's end, with a state directory: kill -9 and SIGTERM of the real
// skiffd against the lab's LXD daemon, then a new process on the same directory.

#include "base/gcc_false_positives.hpp"
#include <signal.h>

#include <chrono>
#include "base/gcc_false_positives.hpp"
// std::regex's compiler holds g++'s maybe-uninitialized report (base/gcc_false_positives.hpp).
SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#include <regex>
SKIFF_GCC_WARNING_ON
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/skiffd.hpp"
#include "../support/source_suite.hpp"
#include "../support/container_state.hpp"
#include "../support/temp_dir.hpp"
#include "store/sqlite.hpp"

namespace skiff::store::test {
namespace {

using skiff::test::containerState;
using skiff::test::waitGone;

using namespace std::chrono_literals;
using skiff::test::BackupService;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::TempDir;

constexpr const char* interrupted = "interrupted: the service stopped before the job ended\n";


// Names in the destination that are a job's temporaries.
std::vector<std::string> temporaries(const std::string& destination) {
  std::vector<std::string> found;
  for (auto& name : listDir(destination))
    if (name.rfind(".skiff-", 0) == 0) found.push_back(name);
  return found;
}

class JobsAcrossRestarts : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() { setUpSource("skt-rst-", "echo hi > /small"); }

  // One lxc configuration, destination and state directory that outlive each process.
  TempDir conf_{"skiffd-conf-"}, dest_{"skiffd-dest-"}, state_{"skiffd-state-"};

  std::unique_ptr<BackupService> start(BackupService::Settings settings = {}) {
    settings["STATE_DIRECTORY"] = state_.path();
    return std::make_unique<BackupService>(conf_, dest_, std::nullopt, settings);
  }
  static std::string submit(const BackupService& service, const std::string& body) {
    Reply r = service.post(body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.requestId();
  }
  static void kill9(BackupService& service) {
    ::kill(service.process().pid(), SIGKILL);
    service.process().waitExit();
  }
};

TEST_F(JobsAcrossRestarts, AJobKilledMidCommandEndsInterruptedAndItsCopyIsStopped) {
  std::string id;
  {
    auto service = start();
    id = submit(*service, jobBody(source_->name(), "sleep 600", {"default"}, true));
    ASSERT_TRUE(service->waitForLine(id, "msg=\"exec operation sent\"")) << service->log();
    kill9(*service);
  }
  ASSERT_EQ(containerState(copyOf(id)), "RUNNING") << "the dead process left its copy running";

  auto service = start();
  EXPECT_NE(service->log().find("msg=\"job store recovered\""), std::string::npos) << service->log();
  EXPECT_NE(service->log().find("interrupted=1 "), std::string::npos) << service->log();
  EXPECT_EQ(service->list(), std::vector<std::string>{id});
  // Stopped before the service listened: ephemeral, so the daemon removes it.
  EXPECT_NE(containerState(copyOf(id)), "RUNNING");
  EXPECT_EQ(waitGone(copyOf(id)), "");
  EXPECT_TRUE(temporaries(dest_.path()).empty());
  Reply r = service->status(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, interrupted);
  EXPECT_EQ(service->status(id).status, 404);

  // Collected once, also across the next restart.
  service.reset();
  service = start();
  EXPECT_EQ(service->status(id).status, 404);
  EXPECT_TRUE(service->list().empty());
}

// An outcome nobody collected before an orderly stop is there after it, once.
TEST_F(JobsAcrossRestarts, UncollectedOutcomesOutliveASigterm) {
  struct Case {
    const char* name;
    const char* script;
    const char* endLine;  // the job's line once its outcome is on its way
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"finished", "echo /small", "msg=\"lxc stopped\"", 200, ""},
      {"failed", "true", "msg=\"lxc stopped\"", 500, "invalid source or target\n"},
      {"cancelled by the shutdown", "sleep 600", "msg=\"exec operation sent\"", 500,
       "cancelled: the service is shutting down\n"},
  };
  std::vector<std::string> ids;
  {
    auto service = start();
    for (const auto& c : cases) {
      ids.push_back(submit(*service, jobBody(source_->name(), c.script)));
      ASSERT_TRUE(service->waitForLine(ids.back(), c.endLine)) << c.name << service->log();
    }
    ::kill(service->process().pid(), SIGTERM);
    ASSERT_EQ(service->process().waitExit(60s), 0) << service->log();
  }
  auto service = start();
  EXPECT_NE(service->log().find("interrupted=0 "), std::string::npos) << service->log();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Reply r = service->status(ids[i]);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.body, cases[i].body);
    EXPECT_EQ(service->status(ids[i]).status, 404);
    EXPECT_NE(containerState(copyOf(ids[i])), "RUNNING");
  }
  EXPECT_EQ(listDir(dest_.path()), (std::set<std::string>{"small"}));
}

// Killed after the job is durable and before its 202: after the restart the job is known
// (and ends interrupted), and no copy of it was ever made.
TEST_F(JobsAcrossRestarts, AKillBetweenTheStoreAndTheAnswerLeavesAKnownJobAndNoCopy) {
  std::string id;
  {
    auto service = start({{"SKIFF_TEST_INSERT_PAUSE_MS", "3000"}});
    // Its answer never comes: the process dies first.
    std::thread caller([&] {
      try {
        service->post(jobBody(source_->name(), "echo /small"));
      } catch (const std::exception&) {
      }
    });
    // The job's first line is written before its insert; the pause follows the insert.
    std::smatch found;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = service->log();
      static const std::regex jobLine("container=\\S+ copy=\\S+ [^\\n]*reqID=(\\S+)");
      if (std::regex_search(log, found, jobLine)) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!found.empty()) {
      id = found[1];
      std::this_thread::sleep_for(1500ms);
    }
    kill9(*service);
    caller.join();
    ASSERT_FALSE(id.empty()) << log;
  }
  auto service = start();
  EXPECT_EQ(service->list(), std::vector<std::string>{id}) << service->log();
  Reply r = service->status(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, interrupted);
  EXPECT_EQ(containerState(copyOf(id)), "");
}

// A state directory the service cannot use stops it before it listens, with one fatal line
// naming the directory or file and the cause; a live first process is left alone.
TEST(JobStoreStartup, BadStateIsOneFatalLine) {
  using skiff::test::Skiffd;
  TempDir conf, dest;
  struct Case {
    const char* name;
    std::function<void(const std::string& state)> spoil;
    std::function<std::string(const std::string& state)> line;  // a regular expression
  };
  std::unique_ptr<BackupService> first;
  // What a link in the state directory points at: never written through it.
  TempDir elsewhere("skiffd-elsewhere-");
  skiff::test::writeFile(elsewhere.path() + "/victim", "precious\n");
  const Case cases[] = {
      {"corrupt file",
       [](const std::string& state) { skiff::test::writeFile(state + "/jobs.sqlite", std::string(8192, 'x')); },
       [](const std::string& state) {
         return "level=fatal msg=\"job store cannot be opened; aborting\" error=\"file is not a database\" file=" +
                state + "/jobs.sqlite\n$";
       }},
      {"read-only directory", [](const std::string& state) { shell("chattr +i " + state); },
       [](const std::string& state) {
         return "level=fatal msg=\"state directory not usable; aborting\" directory=" + state +
                " error=\"Operation not permitted\"\n$";
       }},
      {"open to others", [](const std::string& state) { shell("chmod 0777 " + state); },
       [](const std::string& state) {
         return "level=fatal msg=\"state directory not usable; aborting\" directory=" + state +
                " error=\"writable by group or others\"\n$";
       }},
      {"another owner", [](const std::string& state) { shell("chown 65534 " + state); },
       [](const std::string& state) {
         return "level=fatal msg=\"state directory not usable; aborting\" directory=" + state +
                " error=\"owned by another user than the service's\"\n$";
       }},
      {"a lock that is a link",
       [&](const std::string& state) { shell("ln -s " + elsewhere.path() + "/victim " + state + "/lock"); },
       [](const std::string& state) {
         return "level=fatal msg=\"state directory not usable; aborting\" directory=" + state +
                " error=\"Too many levels of symbolic links\"\n$";
       }},
      {"an empty store file", [](const std::string& state) { skiff::test::writeFile(state + "/jobs.sqlite", ""); },
       [](const std::string& state) {
         return "level=fatal msg=\"job store cannot be opened; aborting\" error=\"an empty file, not a job store of "
                "this service\" file=" +
                state + "/jobs.sqlite\n$";
       }},
      {"another program's empty database",
       [](const std::string& state) { sqlite::Database(state + "/jobs.sqlite", true).exec("VACUUM"); },
       [](const std::string& state) {
         return "level=fatal msg=\"job store cannot be opened; aborting\" error=\"not a job store of this service\" "
                "file=" +
                state + "/jobs.sqlite\n$";
       }},
      {"second process",
       [&](const std::string& state) {
         first = std::make_unique<BackupService>(conf, dest, std::nullopt,
                                                 BackupService::Settings{{"STATE_DIRECTORY", state}});
       },
       [&](const std::string& state) {
         return "level=fatal msg=\"job store in use by another process; aborting\" directory=" + state +
                " pid=" + std::to_string(first->process().pid()) + "\n$";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state("skiffd-state-");
    c.spoil(state.path());
    auto env = skiff::test::skiffdEnv(conf, dest, skiff::test::freePort());
    env["STATE_DIRECTORY"] = state.path();
    Skiffd s(env, true);
    EXPECT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(c.line(state.path())))) << log;
    EXPECT_EQ(log.find("level=fatal"), log.rfind("level=fatal")) << "one fatal line";
    EXPECT_EQ(log.find("starting server"), std::string::npos) << log;
    shell("chattr -i " + state.path() + " 2>/dev/null; chown 0 " + state.path() + "; chmod 0700 " + state.path());
    EXPECT_EQ(skiff::test::readFile(elsewhere.path() + "/victim"), "precious\n");
    if (first) {
      EXPECT_TRUE(first->answers()) << "the first process serves on";
      first.reset();
    }
  }
}

}  // namespace
}  // namespace skiff::store::test
