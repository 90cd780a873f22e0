// What a caller can trust of the destination, through the real skiffd and real signals:
// a killed or stopped service leaves nothing that looks like a backup, a finished job's
// files are flushed before its 200, a long list costs a fixed number of descriptors, and
// an accepted job is known at once.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::jobs::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::TempDir;

// An ephemeral job of the default profile: a stopped copy is gone.
std::string jobBody(const std::string& name, const std::string& script, json::array profiles = {"default"}) {
  return skiff::test::jobBody(name, script, std::move(profiles), true);
}

// A skiffd over a destination that outlives it, so that a restart finds what it left.
struct Service : skiff::test::BackupService {
  using BackupService::BackupService;
  std::string submit(const std::string& body) const {
    Reply r = post(body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.requestId();
  }
};

std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Whether a strace line names `path` as a call's own: a path argument ("...) or the file
// behind a descriptor (<...>), not text the call carries, such as a log line naming a
// file (where strace writes a quote as \").
bool onPath(const std::string& line, const std::string& path) {
  for (std::size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
    if (at == 0) continue;
    char before = line[at - 1];
    if (before == '<' || (before == '"' && (at < 2 || line[at - 2] != '\\'))) return true;
  }
  return false;
}

class LandingGuarantees : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-land-",
                "mkdir -p /many && dd if=/dev/urandom of=/big bs=1M count=256 2>/dev/null && echo hi > /small && "
                "i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo $i > /many/f$i; done");
  }
  // Waits until the pull has begun writing: a temporary is in the job's folder.
  static bool waitForTemporary(const TempDir& dest) {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      for (auto& name : names(dest))
        if (name.rfind(".skiff-", 0) == 0 && !fs::is_empty(fs::path(dest.path()) / name, ec) && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir conf_{"skiffd-conf-"};
  TempDir dest_{"skiffd-dest-"};
};

TEST_F(LandingGuarantees, AKillMidPullLeavesNoFinalNameAndARestartCleansUpAndRetries) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> files;  // a few of what the retry must land
  };
  const Case cases[] = {
      {"one large file", "echo /small; echo /big", {"big", "small"}},
      {"two hundred files", "echo /big; ls -1 /many/* ", {"big", "f1", "f200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_.path());
    fs::create_directories(dest_.path());
    {
      Service service(conf_, dest_);
      service.submit(jobBody(source_->name(), c.script));
      ASSERT_TRUE(waitForTemporary(dest_)) << service.log();
      ::kill(service.process().pid(), SIGKILL);
      service.process().waitExit();
    }
    for (auto& name : names(dest_)) EXPECT_EQ(name.rfind(".skiff-", 0), 0u) << name << " looks like a backup";

    Service restarted(conf_, dest_);
    EXPECT_TRUE(names(dest_).empty()) << "leftover temporaries are removed at start-up";
    EXPECT_NE(restarted.log().find("msg=\"removed leftover temporary files\""), std::string::npos);
    std::string id = restarted.submit(jobBody(source_->name(), c.script));
    Reply r = restarted.waitForOutcome(id);
    EXPECT_EQ(r.status, 200) << r.body;
    for (auto& file : c.files) EXPECT_TRUE(fs::exists(fs::path(dest_.path()) / file)) << file;
    for (auto& name : names(dest_)) EXPECT_NE(name.rfind(".skiff-", 0), 0u) << name;
  }
}

TEST_F(LandingGuarantees, SigtermCancelsTheJobStopsItsCopyAndExitsWithZero) {
  Service service(conf_, dest_);
  std::string id = service.submit(jobBody(source_->name(), "echo /small; echo /big"));
  ASSERT_TRUE(waitForTemporary(dest_)) << service.log();
  ::kill(service.process().pid(), SIGTERM);
  std::optional<int> status = service.process().waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(names(dest_).empty()) << "neither final names nor temporaries";
  std::string log = service.log();
  EXPECT_NE(log.find("msg=\"job cancelled\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"lxc stopped\""), std::string::npos) << log;
  // The copy was ephemeral: stopped, it is gone.
  EXPECT_EQ(shell("lxc list --format csv -c n | grep -c -- " + skiff::test::shellQuote(id) + " || true"), "0\n");
}

// strace sees every flush and naming of the service: the files' data is flushed (one flush of
// the file system) before any of their names appears, and the directory before the job
// answers 200. Names are given relative to the destination's descriptor, which -y shows.
TEST_F(LandingGuarantees, AFinishedJobsFilesAreFlushedBeforeTheyAreNamed) {
  Service service(conf_, dest_);
  TempDir trace("skiff-strace-");
  const std::string out = trace / "out";
  skiff::test::ChildProcess strace(
      "/usr/bin/strace",
      {.env = {}, .overThisEnvironment = true, .stdoutFd = -1, .stderrFd = -1, .uid = std::nullopt,
       .args = {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,link,linkat,rename,renameat,renameat2,openat", "-o", out, "-p",
                std::to_string(service.process().pid())}});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // strace attaches to every thread
  std::string id = service.submit(jobBody(source_->name(), "echo /small; ls -1 /many/f1*"));
  Reply r = service.waitForOutcome(id);
  ASSERT_EQ(r.status, 200) << r.body;
  ::kill(strace.pid(), SIGINT);
  strace.waitExit(std::chrono::seconds(10));

  std::string text = skiff::test::readFile(out);
  std::size_t links = 0, dirSync = std::string::npos;
  for (const std::string& file : {std::string("small"), std::string("f1"), std::string("f100")}) {
    auto linked = text.find("<" + dest_.path() + ">, \"" + file + "\"");
    ASSERT_NE(linked, std::string::npos) << file << "\n" << text;
    // The temporaries were flushed before this name appeared.
    EXPECT_NE(text.rfind("syncfs(", linked), std::string::npos) << file;
    ++links;
    dirSync = text.find("fsync(", linked);
  }
  EXPECT_EQ(links, 3u);
  EXPECT_NE(dirSync, std::string::npos) << "the directory is flushed after the links\n" << text;
}

// Every system call on the destination (open, close, write, flush, link, unlink, mkdir,
// rmdir) comes from the disk threads, the stream threads or the body threads, for a job that lands its files and
// for one whose cleanup removes what it began: a stalled destination can freeze no thread that
// serves requests or handles signals. strace names each call's thread and, with -y, the path
// behind each descriptor.
TEST_F(LandingGuarantees, EveryDiskStepInTheDestinationRunsOnTheDiskThreads) {
  Service service(conf_, dest_);
  TempDir trace("skiff-strace-");
  const std::string out = trace / "out";
  skiff::test::ChildProcess strace(
      "/usr/bin/strace",
      {.env = {}, .overThisEnvironment = true, .stdoutFd = -1, .stderrFd = -1, .uid = std::nullopt,
       .args = {"-f", "-qq", "-y", "-e",
                "trace=open,openat,close,write,fsync,syncfs,link,linkat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,flock", "-o", out,
                "-p", std::to_string(service.process().pid())}});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // strace attaches to every thread
  Reply landed = service.waitForOutcome(service.submit(jobBody(source_->name(), "echo /small; ls -1 /many/f1*")));
  EXPECT_EQ(landed.status, 200) << landed.body;
  // The large file is written before the missing one fails the job: its temporary goes.
  Reply failed = service.waitForOutcome(service.submit(jobBody(source_->name(), "echo /big; echo /missing")));
  EXPECT_EQ(failed.status, 500) << failed.body;
  ::kill(strace.pid(), SIGINT);
  strace.waitExit(std::chrono::seconds(10));

  const std::string text = skiff::test::readFile(out);
  std::map<std::string, std::size_t> callsByThread;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (onPath(line, dest_.path())) ++callsByThread[line.substr(0, line.find(' '))];
  ASSERT_FALSE(callsByThread.empty()) << text;
  for (const auto& [tid, calls] : callsByThread) {
    std::string name = skiff::test::readFile("/proc/" + std::to_string(service.process().pid()) + "/task/" + tid + "/comm");
    EXPECT_TRUE(name == "skiff-disk\n" || name == "skiff-stream\n" || name == "skiff-body\n")
        << name << calls << " calls on the destination from thread " << tid;
  }
  EXPECT_TRUE(names(dest_).size() > 0 && fs::exists(fs::path(dest_.path()) / "small"));
  for (auto& name : names(dest_)) EXPECT_NE(name.rfind(".skiff-", 0), 0u) << name << " stayed";
}

// The destination is writable by others than the service: one of them swaps the job's folder
// of temporaries, or the destination itself, for a link to a folder of theirs while the pull
// writes. Nothing lands in their folder; the job lands in the folders it opened, or fails
// and leaves no name there.
TEST_F(LandingGuarantees, AFolderSwappedForALinkMidPullGetsNothingOfTheJob) {
  const fs::path dest = dest_.path();
  Service service(conf_, dest_);
  for (bool destination : {false, true}) {
    SCOPED_TRACE(destination ? "the destination" : "the folder of temporaries");
    for (auto& name : names(dest_)) fs::remove_all(dest / name);
    TempDir elsewhere("skiff-elsewhere-"), moved("skiff-moved-");
    // What a landing that followed the link would take for its temporaries' folder.
    skiff::test::writeFile(fs::path(elsewhere.path()) / "0.part", "theirs");
    std::string id = service.submit(jobBody(source_->name(), "echo /big; ls -1 /many/*"));
    ASSERT_TRUE(waitForTemporary(dest_)) << service.log();
    fs::path swapped = dest, real = dest;
    if (destination) {
      real = fs::path(moved.path()) / "dest";
    } else {
      for (auto& name : names(dest_))
        if (name.rfind(".skiff-", 0) == 0) swapped = dest / name;
    }
    fs::rename(swapped, destination ? real : fs::path(moved.path()) / "held");
    fs::create_directory_symlink(elsewhere.path(), swapped);
    Reply r = service.waitForOutcome(id);

    EXPECT_EQ(skiff::test::listDir(elsewhere.path()), std::set<std::string>{"0.part"});
    EXPECT_EQ(skiff::test::readFile(fs::path(elsewhere.path()) / "0.part"), "theirs");
    std::set<std::string> landed = skiff::test::listDir(real);
    landed.erase(swapped.filename().string());  // the link, not followed
    if (r.status == 200) {
      EXPECT_EQ(landed.size(), 201u);
      EXPECT_EQ(fs::file_size(real / "big"), 256u << 20);
    } else {
      EXPECT_TRUE(landed.empty()) << r.body;
    }
    if (!destination) {
      EXPECT_TRUE(fs::is_empty(fs::path(moved.path()) / "held")) << "its temporaries are removed";
    }
    fs::remove(swapped);
    if (destination) fs::rename(real, dest);
  }
}

TEST_F(LandingGuarantees, TwentyThousandFilesLandWithAFixedNumberOfDescriptors) {
  int status = 0;
  source_->exec("mkdir -p /k && cd /k && i=0; while [ $i -lt 20000 ]; do i=$((i+1)); : > f$i; done", &status);
  ASSERT_EQ(status, 0);
  Service service(conf_, dest_);
  std::string id = service.submit(jobBody(source_->name(), "ls -1 /k/* "));
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::size_t>(peak, openDescriptors(service.process().pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Reply r = service.waitForOutcome(id);
  done = true;
  sampler.join();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(names(dest_).size(), 20000u);
  EXPECT_LT(peak.load(), 100u) << "descriptors must not grow with the list";
  RecordProperty("peakDescriptors", int(peak.load()));
  source_->exec("rm -rf /k");
}

// The job is stored before its 202 goes out; jobs whose copy the daemon refuses at once
// (an unknown profile) keep the rounds cheap.
TEST_F(LandingGuarantees, AnAcceptedJobIsNeverUnknownToTheNextQuery) {
  Service service(conf_, dest_);
  int unknown = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string id = service.submit(jobBody(source_->name(), "true", json::array{"skt-no-such-profile"}));
    Reply r = service.status(id);
    unknown += r.status == 404;
  }
  EXPECT_EQ(unknown, 0);
}

}  // namespace
}  // namespace skiff::jobs::test
