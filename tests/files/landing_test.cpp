// Landing files: names checked before anything is written, nothing under a final name
// before the commit, an existing name never replaced, nothing of an unfinished landing left
// behind, and at start-up only the temporaries' folders no running job holds removed.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/landing.hpp"
#include "../support/child_process.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::files {
namespace {

namespace fs = std::filesystem;

class LandingTest : public testing::Test {
 protected:

  std::vector<std::string> names(const fs::path& in = {}) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(in.empty() ? dir_ : in)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The descriptor stays the landing's.
  void write(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

  skiff::test::TempDir tmp_{"skiff-landing-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(LandingTest, NamesAppearOnlyAtTheCommitWithTheirModeAndTemporariesGo) {
  ::umask(022);
  {
    Landing landing(dir_.string(), "0123456789abcdef");
    ASSERT_EQ(landing.reserve("a").value(), 0u);
    ASSERT_EQ(landing.reserve("b").value(), 1u);
    EXPECT_EQ(landing.finalPath(1), (dir_ / "b").string());
    EXPECT_TRUE(names().empty()) << "a reservation writes nothing";
    auto a = landing.create(0, 0600);
    auto b = landing.create(1, 0755);
    ASSERT_TRUE(a && b);
    write(*a, "alpha");
    write(*b, "beta");
    ASSERT_TRUE(landing.complete(0));
    ASSERT_TRUE(landing.complete(1));
    EXPECT_EQ(names(), std::vector<std::string>{".skiff-0123456789abcdef.tmp"}) << "only the job's folder";
    EXPECT_EQ(names(dir_ / ".skiff-0123456789abcdef.tmp"), (std::vector<std::string>{"0.part", "1.part"}));
    ASSERT_TRUE(landing.commit());
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"})) << "the folder goes with the commit";
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "b").permissions(), fs::perms(0755));
  std::ifstream in(dir_ / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "beta");
}

TEST_F(LandingTest, ANameThatAppearedMeanwhileFailsTheCommitAndNothingOfTheJobStays) {
  {
    Landing landing(dir_.string(), "0123456789abcdef");
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(landing.reserve(name));
    { std::ofstream(dir_ / "b") << "theirs"; }
    for (std::size_t i = 0; i < 3; ++i) {
      auto fd = landing.create(i, 0644);
      ASSERT_TRUE(fd);
      write(*fd, "ours");
      ASSERT_TRUE(landing.complete(i));
    }
    auto committed = landing.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.failure().text, "could not open target file for exclusive writing: File exists");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"b"}) << "the linked a and every temporary are removed";
  std::ifstream in(dir_ / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
}

TEST_F(LandingTest, AReservationFailsOnANameTakenInAnyWayAndWritesNothing) {
  { std::ofstream(dir_ / "file") << "theirs"; }
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  fs::create_directory(dir_ / "sub");
  struct Case {
    const char* name;
    const char* failure;  // after "could not open target file for exclusive writing: "
  };
  const Case cases[] = {
      {"file", "File exists"},
      {"dangling", "File exists"},  // a link counts as a name even when it points nowhere
      {"sub", "File exists"},
      {"taken", "File exists"},  // reserved once already in this landing
      {".skiff-0123456789abcdef.tmp", "File exists"},  // the folder of this job's temporaries, not yet made
      {"file/below", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Landing landing(dir_.string(), "0123456789abcdef");
    ASSERT_TRUE(landing.reserve("taken"));
    auto reserved = landing.reserve(c.name);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.failure().text, std::string("could not open target file for exclusive writing: ") + c.failure);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "file", "sub"}));
}

// Every way out before the commit: one target still open, one complete, one only reserved.
TEST_F(LandingTest, AnUnfinishedLandingClosesAndRemovesEverythingItStarted) {
  int open = -1;
  {
    Landing landing(dir_.string(), "0123456789abcdef");
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(landing.reserve(name));
    auto a = landing.create(0, 0644);
    auto b = landing.create(1, 0644);
    ASSERT_TRUE(a && b);
    write(*a, "half");
    write(*b, "whole");
    ASSERT_TRUE(landing.complete(1));
    open = *a;
    EXPECT_EQ(names(dir_ / ".skiff-0123456789abcdef.tmp").size(), 2u);
  }
  EXPECT_TRUE(names().empty()) << "temporaries and their folder";
  EXPECT_EQ(::fcntl(open, F_GETFD), -1) << "the open temporary's descriptor is closed";
}

// A name in the destination swapped for a link to another folder mid-landing, the folder of
// the temporaries after its first temporary or the destination itself after the
// reservations: nothing is created, moved or removed in the other folder, and what lands,
// lands in the folders the landing opened.
TEST_F(LandingTest, AFolderSwappedForALinkMidLandingSendsNothingElsewhere) {
  struct Case {
    const char* name;
    bool destination;  // else the folder of the temporaries
    bool commit;       // else discard
  };
  const Case cases[] = {
      {"folder, then commit", false, true},
      {"folder, then discard", false, false},
      {"destination, then commit", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    skiff::test::TempDir elsewhere("skiff-elsewhere-"), moved("skiff-moved-");
    const fs::path folder = dir_ / ".skiff-0123456789abcdef.tmp";
    // What a path-following landing would take for its own: its first temporary.
    skiff::test::writeFile(fs::path(elsewhere.path()) / "0.part", "theirs");
    const fs::path real = c.destination ? fs::path(moved.path()) / "dest" : dir_;
    {
      Landing landing(dir_.string(), "0123456789abcdef");
      ASSERT_TRUE(landing.reserve("a") && landing.reserve("b"));
      if (c.destination) {
        fs::rename(dir_, real);
        fs::create_directory_symlink(elsewhere.path(), dir_);
      }
      auto a = landing.create(0, 0644);
      ASSERT_TRUE(a);
      write(*a, "alpha");
      ASSERT_TRUE(landing.complete(0));
      if (!c.destination) {
        fs::rename(folder, fs::path(moved.path()) / "held");
        fs::create_directory_symlink(elsewhere.path(), folder);
      }
      auto b = landing.create(1, 0644);
      ASSERT_TRUE(b);
      write(*b, "beta");
      ASSERT_TRUE(landing.complete(1));
      if (c.commit) {
        ASSERT_TRUE(landing.commit());
      } else {
        landing.discard();
      }
    }
    EXPECT_EQ(names(elsewhere.path()), std::vector<std::string>{"0.part"});
    EXPECT_EQ(skiff::test::readFile(fs::path(elsewhere.path()) / "0.part"), "theirs");
    std::vector<std::string> landed;
    if (!c.destination) landed.push_back(folder.filename().string());  // the link stays, not followed
    if (c.commit) landed.insert(landed.end(), {"a", "b"});
    EXPECT_EQ(names(real), landed);
    if (c.commit) {
      EXPECT_EQ(skiff::test::readFile(real / "b"), "beta");
    }
    if (!c.destination) {
      EXPECT_TRUE(fs::is_empty(fs::path(moved.path()) / "held")) << "its temporaries removed";
    }
    if (c.destination) {
      fs::remove(dir_);
      fs::rename(real, dir_);
    } else {
      fs::remove(folder);
    }
  }
}

// What a start-up over a shared destination finds: dead jobs' folders (lock free), folders
// of jobs still running here or in another process (locked), and files of every name,
// among them the old form of temporary, which are backups now.
TEST_F(LandingTest, StartUpRemovesOnlyUnlockedFoldersOfTemporaries) {
  for (const char* dead : {".skiff-0123456789abcdef.tmp", ".skiff-00ff.tmp"}) {
    fs::create_directory(dir_ / dead);
    std::ofstream(dir_ / dead / "0.part") << "x";
    std::ofstream(dir_ / dead / "7.part") << "y";
  }
  fs::create_directory(dir_ / ".skiff-aa.tmp");  // dead before its first temporary
  // Files that landed, whatever they are called; folders and links not of the form.
  const std::vector<std::string> files = {".skiff-0-0.part", ".skiff-0123456789abcdef-0.part", ".skiff-abcd.tmp",
                                          "skiff-abcd.tmp", ".skiff-.tmp", "big"};
  for (auto& name : files) std::ofstream(dir_ / name) << "landed";
  fs::create_directory(dir_ / ".skiff-XYZ.tmp");
  std::ofstream(dir_ / ".skiff-XYZ.tmp" / "keep") << "k";
  skiff::test::TempDir elsewhere("skiff-elsewhere-");
  std::ofstream(fs::path(elsewhere.path()) / "keep") << "k";
  fs::create_directory_symlink(elsewhere.path(), dir_ / ".skiff-bbbb.tmp");

  // A job running in this process: its landing holds the lock on its own descriptor.
  Landing running(dir_.string(), "1111");
  ASSERT_TRUE(running.reserve("r"));
  ASSERT_TRUE(running.create(0, 0644));
  // And one in another process.
  fs::create_directory(dir_ / ".skiff-2222.tmp");
  std::ofstream(dir_ / ".skiff-2222.tmp" / "0.part") << "theirs";
  skiff::test::ChildProcess holder(
      "/usr/bin/flock", {.env = {}, .overThisEnvironment = true, .stdoutFd = -1, .stderrFd = -1, .uid = std::nullopt,
                         .descriptorLimit = std::nullopt,
                         .args = {"-F", "-x", (dir_ / ".skiff-2222.tmp").string(), "sleep", "600"}});
  // Until the other process holds it, the lock can be taken here.
  auto lockedElsewhere = [&] {
    int fd = ::open((dir_ / ".skiff-2222.tmp").c_str(), O_RDONLY | O_DIRECTORY);
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  for (int i = 0; i < 500 && !lockedElsewhere(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(lockedElsewhere());

  EXPECT_EQ(removeLeftoverTemporaries(dir_.string()), 4u) << "the two dead folders' temporaries";
  std::vector<std::string> want = files;
  for (const char* kept : {".skiff-XYZ.tmp", ".skiff-bbbb.tmp", ".skiff-1111.tmp", ".skiff-2222.tmp"}) want.push_back(kept);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  for (auto& name : files) EXPECT_EQ(skiff::test::readFile(dir_ / name), "landed") << name;
  EXPECT_EQ(names(dir_ / ".skiff-1111.tmp"), std::vector<std::string>{"0.part"});
  EXPECT_EQ(names(dir_ / ".skiff-2222.tmp"), std::vector<std::string>{"0.part"});
  EXPECT_EQ(names(elsewhere.path()), std::vector<std::string>{"keep"}) << "a link is never followed";
  EXPECT_EQ(removeLeftoverTemporaries((dir_ / "missing").string()), 0u);

  // Once their jobs are gone, the next start-up removes them too.
  ::kill(holder.pid(), SIGKILL);
  holder.waitExit(std::chrono::seconds(10));
  running.discard();
  EXPECT_FALSE(fs::exists(dir_ / ".skiff-1111.tmp")) << "a discarded landing removes its folder";
  EXPECT_EQ(removeLeftoverTemporaries(dir_.string()), 1u);
  EXPECT_FALSE(fs::exists(dir_ / ".skiff-2222.tmp"));
}

}  // namespace
}  // namespace skiff::files
