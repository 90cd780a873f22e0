/*
 * Pulls files out of a live container into a scratch directory and checks the landed bytes, modes,
 * log lines and counters, and what remains after a failure or a cancellation. The container is
 * made once for the suite, while the directory, log, disk pool and counters are new for each test.
 * Pulls run to completion by blocking, except in the cancellation test, which drives its own
 * io_context so that it can stop midway.
 */
#include "files/pull.hpp"

#include <sys/stat.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "base/path.hpp"
#include "base/run_blocking.hpp"
#include "pull_fixture.hpp"

namespace skiff::files {
namespace {

namespace fs = std::filesystem;
using skiff::test::listDir;
using skiff::test::readFile;

// The views borrow from the strings in paths, so that vector must stay alive and unchanged until
// the pull that uses them has ended.
std::vector<std::string_view> views(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

using skiff::baseName;
using skiff::lexicallyClean;

TEST(PullPaths, CleanAndBaseNameAsTheTargetsAreBuilt) {
  struct Case {
    std::string in, clean, base;
  };
  // Cleaning resolves dot-dot by text alone, so a/../../b becomes ../b while /../a stops at the
  // root. The base name is taken from the uncleaned input: /srv//backups/./x/.. gives dot-dot, not
  // backups. A trailing blank or carriage return belongs to the name.
  const Case cases[] = {
      {"/srv/backups/", "/srv/backups", "backups"},
      {"/srv//backups/./x/..", "/srv/backups", ".."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"/../a", "/a", "a"},
      {"a/../../b", "../b", "b"},
      {"", ".", "."},
      {"/etc/passwd ", "/etc/passwd ", "passwd "},
      {"/etc/hosts\r", "/etc/hosts\r", "hosts\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexicallyClean(c.in), c.clean) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
}

class FilePull : public ContainerSuite {
 protected:
  static void SetUpTestSuite() {
    // The big file is 1000 * 3500 = 3,500,000 bytes. Two files named run.sh in different folders
    // give the failure cases a pair whose targets collide.
    setUpContainer("skt-pull-",
                   "mkdir -p /data/sub && printf 'alpha\\n' > /data/a.txt && chmod 0600 /data/a.txt && "
                   "printf '#!/bin/sh\\n' > /data/run.sh && chmod 0755 /data/run.sh && "
                   "printf 'blank' > '/data/trail ' && : > /data/empty && printf 'other' > /data/sub/run.sh && "
                   "dd if=/dev/urandom of=/data/big bs=1000 count=3500 2>/dev/null");
  }
  // The fixed umask makes the expected modes independent of the shell that starts the tests; 022
  // strips write permission for group and others.
  void SetUp() override {
    ::umask(022);
    scratch_ = std::make_unique<skiff::test::TempDir>("skiff-pull-");
    dir_ = scratch_->path();
  }

  Result<void> pull(const std::vector<std::string>& sources, std::string target) {
    return runBlocking(
        pullFiles(*server_, log_.entry(), container_->name(), views(sources), std::move(target), "j1", disk_, counters()));
  }

  // Hands out the fixture's own atomics, so totals add up over the pulls of one test and can be
  // read from bytes_ and files_ afterwards.
  PullCounters counters() { return {bytes_, files_}; }

  std::unique_ptr<skiff::test::TempDir> scratch_;
  fs::path dir_;
  JobLog log_;
  DiskPool disk_;
  std::atomic<std::uint64_t> bytes_{0}, files_{0};
};

TEST_F(FilePull, CopiesContentsWithPermissionBitsIntoTheTargetWrittenWithATrailingSlash) {
  auto result = pull({"/data/a.txt", "/data/run.sh", "/data/trail ", "/data/empty", "/data/big"}, dir_.string() + "/");
  ASSERT_TRUE(result) << result.failure().text;

  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"a.txt", "big", "empty", "run.sh", "trail "}));
  EXPECT_EQ(readFile(dir_ / "a.txt"), "alpha\n");
  EXPECT_EQ(readFile(dir_ / "trail "), "blank");
  EXPECT_EQ(readFile(dir_ / "empty"), "");
  std::string big = readFile(dir_ / "big");
  EXPECT_EQ(big.size(), 3500000u);
  EXPECT_TRUE(big == container_->exec("cat /data/big")) << "the large file must arrive byte for byte";

  auto perms = [&](const char* name) { return fs::status(dir_ / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(perms("a.txt"), fs::perms(0600));
  EXPECT_EQ(perms("run.sh"), fs::perms(0755));

  std::string lines = log_.text();
  EXPECT_NE(lines.find("targetIsDir=false targetPath=" + dir_.string() + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("msg=\"copying file\" destFilename="), std::string::npos) << lines;
  EXPECT_NE(lines.find("filename=/data/big"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("level=error"), std::string::npos) << lines;
}

// More big files at once than there are threads that read big bodies: those that find every
// such thread taken go through the reactor instead, and each file lands whole either way (sizes
// off the chunk size, one of an exact number of chunks, modes kept as the umask leaves them).
TEST_F(FilePull, MoreBigFilesThanBodyThreadsAllLandByteForByte) {
  int status = 0;
  // b1 to b7 hold 1000 * (1100 + 300i) bytes, from 1,400,000 to 3,200,000, with modes 0610 to
  // 0670. b8 is 5 * 262144 = 1,310,720 bytes and keeps its default mode.
  std::string out = container_->exec(
      "mkdir -p /many && for i in 1 2 3 4 5 6 7; do "
      "dd if=/dev/urandom of=/many/b$i bs=1000 count=$((1100 + i * 300)) 2>/dev/null; chmod 06${i}0 /many/b$i; done && "
      "dd if=/dev/urandom of=/many/b8 bs=262144 count=5 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> sources;
  for (int i = 1; i <= 8; ++i) sources.push_back("/many/b" + std::to_string(i));
  auto result = pull(sources, dir_.string());
  ASSERT_TRUE(result) << result.failure().text;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "b" + std::to_string(i);
    EXPECT_TRUE(readFile(dir_ / name) == container_->exec("cat /many/" + name)) << name << " differs";
    if (i < 8) {
      // 010 is octal, so i moves the group digit: b7 has 0670 in the container and lands as 0650
      // once the umask removes group write. b8 had no chmod and is left out.
      EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::mask, fs::perms((0600 + i * 010) & ~022)) << name;
    }
  }
  // The i values 1 to 7 sum to 28, so this is 7,700,000 + 8,400,000 + 1,310,720 = 17,410,720
  // bytes.
  EXPECT_EQ(bytes_.load(), 7u * 1100000 + 1000u * 300 * 28 + 5u * 262144);
  EXPECT_EQ(files_.load(), 8u);
  container_->exec("rm -rf /many");
}

TEST_F(FilePull, AFailureNamesItsCauseAndLeavesOnlyWhatExistedBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string failure;   // the start of the failure text
    bool asMessage;        // the text is the line's message, not its "error" field
    bool emptyTarget = false;
  };
  // Where a case lists two sources, the first alone would succeed, so nothing of it may stay when
  // the second fails. The last case collides with the pull's own run.sh, not with an earlier file.
  const Case cases[] = {
      {"no sources", {}, "invalid source or target", true},
      {"no target", {"/data/a.txt"}, "invalid source or target", true, true},
      {"missing source", {"/data/run.sh", "/data/missing"}, "could not open file in src container: ", false},
      {"directory", {"/data/run.sh", "/data/sub"}, "source should not be a directory", false},
      {"existing target", {"/data/run.sh", "/data/a.txt"},
       "could not open target file for exclusive writing: File exists", false},
      {"one base name twice", {"/data/run.sh", "/data/sub/run.sh"},
       "could not open target file for exclusive writing: File exists", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // What was there before: a file and a link pointing out of the directory.
    { std::ofstream(dir_ / "a.txt") << "mine"; }
    const fs::path outside = dir_.string() + ".outside";
    { std::ofstream(outside) << "keep"; }
    fs::create_symlink(outside, dir_ / "empty");

    JobLog log;
    auto result = runBlocking(
        pullFiles(*server_, log.entry(), container_->name(), views(c.sources), c.emptyTarget ? "" : dir_.string(), "j2",
                  disk_, counters()));
    ASSERT_FALSE(result);
    // rfind from position 0 can match only at the start, making this a prefix test; the daemon's
    // own text may follow.
    EXPECT_EQ(result.failure().text.rfind(c.failure, 0), 0u) << result.failure().text;

    std::string lines = log.text();
    // The opening quote ties the text to the start of the field's value; the closing one is left
    // off because the text may run on.
    std::string quoted = "\"" + c.failure;
    EXPECT_NE(lines.find(c.asMessage ? "level=error msg=" + quoted : "error=" + quoted), std::string::npos) << lines;
    EXPECT_NE(lines.find("remote=" + container_->name()), std::string::npos) << lines;

    // This pull's own files are gone; the earlier ones are as they were.
    EXPECT_EQ(listDir(dir_), (std::set<std::string>{"a.txt", "empty"}));
    EXPECT_EQ(readFile(dir_ / "a.txt"), "mine");
    EXPECT_EQ(readFile(outside), "keep");
    fs::remove(outside);
  }
}

TEST_F(FilePull, AMissingSourceCarriesTheDaemonsTextAndItsFieldsOnTheLine) {
  auto result = pull({"/data/nope"}, dir_.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().text, "could not open file in src container: Not Found");
  std::string lines = log_.text();
  EXPECT_NE(lines.find("destFilename=" + (dir_ / "nope").string()), std::string::npos) << lines;
  EXPECT_NE(lines.find("filename=/data/nope"), std::string::npos) << lines;
  EXPECT_NE(lines.find("job=j1"), std::string::npos) << lines;
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A job cancelled mid-pull: the daemon's read in flight ends, nothing of the pull stays (no
// temporary, no folder, no name), and the pull fails with its own text rather than throwing.
TEST_F(FilePull, ACancellationEndsThePullAndLeavesNothing) {
  int status = 0;
  container_->exec("dd if=/dev/zero of=/data/huge bs=1M count=256 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> sources = {"/data/a.txt", "/data/huge"};
  // The job id passed to the pull below is part of this folder's name, so the two must match for
  // writing() to see the temporary files.
  const fs::path folder = dir_ / ".skiff-0123456789abcdef.tmp";
  // True once a file of more than 1 MiB is in the folder, a size the six bytes of a.txt cannot
  // reach. The error_code overloads turn a folder that does not exist yet into false instead of an
  // exception.
  auto writing = [&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (fs::file_size(it->path(), ec) > (1u << 20)) return true;
    return false;
  };

  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  std::optional<Result<void>> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(ioc,
                        pullFiles(*server_, log_.entry(), container_->name(), views(sources), dir_.string(),
                                  "0123456789abcdef", disk_, counters()),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<void> r) {
                          thrown = e;
                          result = std::move(r);
                        }));
  // The pull advances only while this thread runs its tasks: it is cut short mid-file.
  while (!result && !writing()) ioc.run_one_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(result) << "the pull ended before it could be cancelled";
  // Emitted on the thread that runs ioc, between its tasks, so it cannot race with the coroutine.
  // The run() after it lets the pull clean up and reach its handler.
  cancel.emit(boost::asio::cancellation_type::terminal);
  ioc.run();

  ASSERT_FALSE(thrown);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->failure().text, "could not copy fileL the pull was cancelled");
  EXPECT_TRUE(fs::is_empty(dir_)) << "no temporary, no folder, no name";
  EXPECT_LT(bytes_.load(), 256u << 20);
  EXPECT_EQ(log_.text().find("level=error"), std::string::npos) << "a cancellation is no failure of a file\n"
                                                                << log_.text();
  container_->exec("rm -f /data/huge");
}

}  // namespace
}  // namespace skiff::files
