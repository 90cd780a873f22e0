/*
 * Pulls files out of a real container into a temporary directory and checks the contents, the
 * permission bits, the log lines and what a failed pull leaves behind. One scratch container and
 * one server connection, made before the first FilePull test, serve the whole suite, while the
 * target directory and the captured log are new for each test. The path helpers are tested apart
 * from that, without a container. The tests only read the container's files, so their order does
 * not matter.
 */
#include "lxd/file_pull.hpp"
#include "base/path.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../support/lab.hpp"
#include "lxd/connection.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::lxd {
namespace {

namespace fs = std::filesystem;

// Cleaning works on the text alone, and the base name comes from the path as written, not from its
// cleaned form: "/srv//backups/./x/.." cleans to "/srv/backups" but has the base name "..". A ".."
// at the root is dropped, while one that climbs out of a relative path stays. Trailing blanks and
// carriage returns belong to the name and are kept.
TEST(PullPaths, CleanAndBaseNameAsTheTargetsAreBuilt) {
  struct Case {
    std::string in, clean, base;
  };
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
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
}

// Log lines of one test, in memory: not a terminal, so the plain form.
class Capture {
 public:
  // `fd_` must be declared before `logger_`: members are initialised in the order of their
  // declaration, and the logger is given the descriptor.
  Capture() : fd_(::memfd_create("log", MFD_CLOEXEC)), logger_(logging::Level::debug, fd_) {}
  ~Capture() { ::close(fd_); }
  logging::Entry entry() { return logging::Entry(logger_).with("job", "j1"); }
  std::string text() const {
    std::string out;
    char buf[65536];
    // `pread` takes its own offset and leaves the descriptor's file position alone, so reading the
    // log does not disturb where the next line is written. The loop ends at the end of the file or
    // on an error.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
  logging::Logger logger_;
};

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting lets the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

class FilePull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    container_ = new test::ScratchContainer("skt-pull-");
    int status = 0;
    // The files cover the edge cases: a private and an executable mode, a name ending in a blank,
    // an empty file, and two files called run.sh in different directories. The big one is 1000 *
    // 3500 = 3500000 random bytes, so that a lost, repeated or swapped piece would show.
    std::string out = container_->exec(
        "mkdir -p /data/sub && printf 'alpha\\n' > /data/a.txt && chmod 0600 /data/a.txt && "
        "printf '#!/bin/sh\\n' > /data/run.sh && chmod 0755 /data/run.sh && "
        "printf 'blank' > '/data/trail ' && : > /data/empty && printf 'other' > /data/sub/run.sh && "
        "dd if=/dev/urandom of=/data/big bs=1000 count=3500 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0) << out;
    lxd::ConnectionArgs args;
    args.unixSocket = test::lxdSocket();
    auto server = runBlocking(lxd::Server::connect(args));
    ASSERT_TRUE(server) << server.failure().text;
    server_ = new std::shared_ptr<lxd::Server>(*server);
  }
  // Both pointers start as null, so deleting is harmless when the set-up stopped at one of its
  // assertions.
  static void TearDownTestSuite() {
    delete server_;
    delete container_;
  }
  // The umask of 022 takes away only write permission for group and others, so the modes 0600 and
  // 0755 expected below are not altered by the environment the tests run in.
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() / test::uniqueName("skiff-pull-");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<void> pull(std::vector<std::string> sources, std::string target) {
    return runBlocking(LXCPullFile(*server_, log_.entry(), container_->name(), std::move(sources), std::move(target)));
  }

  static test::ScratchContainer* container_;
  static std::shared_ptr<lxd::Server>* server_;
  fs::path dir_;
  Capture log_;
};
test::ScratchContainer* FilePull::container_ = nullptr;
std::shared_ptr<lxd::Server>* FilePull::server_ = nullptr;

TEST_F(FilePull, CopiesContentsWithPermissionBitsIntoTheTargetWrittenWithATrailingSlash) {
  auto result = pull({"/data/a.txt", "/data/run.sh", "/data/trail ", "/data/empty", "/data/big"}, dir_.string() + "/");
  ASSERT_TRUE(result) << result.failure().text;

  // The listing also proves that "empty" was created, which reading it back could not tell from a
  // missing file.
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"a.txt", "big", "empty", "run.sh", "trail "}));
  EXPECT_EQ(readFile(dir_ / "a.txt"), "alpha\n");
  EXPECT_EQ(readFile(dir_ / "trail "), "blank");
  EXPECT_EQ(readFile(dir_ / "empty"), "");
  std::string big = readFile(dir_ / "big");
  EXPECT_EQ(big.size(), 3500000u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(big == container_->exec("cat /data/big")) << "the large file must arrive byte for byte";

  auto perms = [&](const char* name) { return fs::status(dir_ / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(perms("a.txt"), fs::perms(0600));
  EXPECT_EQ(perms("run.sh"), fs::perms(0755));

  std::string lines = log_.text();
  // The newline right after the path shows that the trailing slash of the target was dropped
  // before logging.
  EXPECT_NE(lines.find("targetIsDir=false targetPath=" + dir_.string() + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("msg=\"copying file\" destFilename="), std::string::npos) << lines;
  EXPECT_NE(lines.find("filename=/data/big"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("level=error"), std::string::npos) << lines;
}

TEST_F(FilePull, AFailureNamesItsCauseAndLeavesOnlyWhatExistedBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string failure;   // the start of the failure text
    bool asMessage;        // the text is the line's message, not its "error" field
    bool emptyTarget = false;
  };
  // Where a second source is at fault, /data/run.sh comes first, so a copy of it made before the
  // failure has to be removed again. In the last case the second run.sh collides with the file
  // this same pull has just created.
  const Case cases[] = {
      {"no sources", {}, "invalid source or target", true},
      {"no target", {"/data/a.txt"}, "invalid source or target", true, true},
      {"stdin", {"/data/run.sh", "-"}, "can't use stdin as a source", true},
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
    // The link's target lies beside `dir_`, not in it, so the directory's removal does not reach
    // it and the loop deletes it itself.
    const fs::path outside = dir_.string() + ".outside";
    { std::ofstream(outside) << "keep"; }
    fs::create_symlink(outside, dir_ / "empty");

    // A log of its own for each case: the fixture's would still hold the lines of earlier cases,
    // and a search could match one of those.
    Capture log;
    auto result = runBlocking(
        LXCPullFile(*server_, log.entry(), container_->name(), c.sources, c.emptyTarget ? "" : dir_.string()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure().text.rfind(c.failure, 0), 0u) << result.failure().text;

    std::string lines = log.text();
    // Only the opening quote is added, since `failure` may be just the start of the text. A
    // missing source is thus looked for as error="could not open file in src container: with the
    // daemon's words free to follow.
    std::string quoted = "\"" + c.failure;
    EXPECT_NE(lines.find(c.asMessage ? "level=error msg=" + quoted : "error=" + quoted), std::string::npos) << lines;
    EXPECT_NE(lines.find("remote=" + container_->name()), std::string::npos) << lines;

    // This pull's own files are gone; the earlier ones are as they were.
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"a.txt", "empty"}));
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
  // The failed open of the source must not leave an empty "nope" behind in the target directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace skiff::lxd
