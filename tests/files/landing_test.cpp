// Landing files: names checked before anything is written, nothing under a final name
// before the commit, an existing name never replaced, nothing of an unfinished landing left
// behind, and only this form of temporary ever removed at start-up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/landing.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::files {
namespace {

namespace fs = std::filesystem;

class LandingTest : public testing::Test {
 protected:

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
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
    EXPECT_EQ(names(), (std::vector<std::string>{".skiff-0123456789abcdef-0.part", ".skiff-0123456789abcdef-1.part"}));
    ASSERT_TRUE(landing.commit());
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
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(::fcntl(open, F_GETFD), -1) << "the open temporary's descriptor is closed";
}

TEST_F(LandingTest, StartUpRemovesOnlyTemporariesOfItsOwnForm) {
  const std::vector<std::string> leftovers = {".skiff-0123456789abcdef-0.part", ".skiff-00ff-12.part"};
  const std::vector<std::string> others = {
      ".skiff-0123456789abcdef-0.part.bak", "skiff-0123456789abcdef-0.part", ".skiff-XYZ-0.part",
      ".skiff-0123456789abcdef-.part",      ".skiff--1.part",                ".skiff-0123456789abcdef-1x.part",
      "big",                                 ".big.part"};
  for (auto& name : leftovers) std::ofstream(dir_ / name) << "x";
  for (auto& name : others) std::ofstream(dir_ / name) << "x";
  EXPECT_EQ(removeLeftoverTemporaries(dir_.string()), leftovers.size());
  std::vector<std::string> want = others;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(removeLeftoverTemporaries((dir_ / "missing").string()), 0u);
}

}  // namespace
}  // namespace skiff::files
