// Landing files: nothing under a final name before the commit, an existing name never
// replaced, and only this form of temporary ever removed at start-up.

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
  void write(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  }

  skiff::test::TempDir tmp_{"skiff-landing-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(LandingTest, NamesAppearOnlyAtTheCommitWithTheirModeAndTemporariesGo) {
  ::umask(022);
  {
    Landing landing(dir_.string(), "0123456789abcdef");
    auto a = landing.createTemporary(0, 0600);
    auto b = landing.createTemporary(1, 0755);
    ASSERT_TRUE(a && b);
    write(*a, "alpha");
    write(*b, "beta");
    landing.complete(0, (dir_ / "a").string());
    landing.complete(1, (dir_ / "b").string());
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
  { std::ofstream(dir_ / "b") << "theirs"; }
  {
    Landing landing(dir_.string(), "0123456789abcdef");
    for (std::size_t i = 0; i < 3; ++i) {
      auto fd = landing.createTemporary(i, 0644);
      ASSERT_TRUE(fd);
      write(*fd, "ours");
      landing.complete(i, (dir_ / std::string(1, char('a' + i))).string());
    }
    auto committed = landing.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.failure().text, "could not open target file for exclusive writing: File exists");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"b"}) << "the linked a and every temporary are removed";
  std::ifstream in(dir_ / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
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
