#include "lxd/version.hpp"

#include <gtest/gtest.h>

#include "lxd/client.hpp"

namespace skiff::lxd {
namespace {

TEST(ContainerOnlyByVersion, FollowsTheServerVersion) {
  struct Case {
    const char* version;
    bool containerOnly;
  };
  // Parts compare as numbers (9 < 17), and a release candidate comes before its release.
  const Case cases[] = {
      {"2.16", false}, {"2.9", false},      {"2.17", true},      {"2.17.1", true}, {"2.21", true},
      {"3.0", true},   {"5.0.2", true},     {"2.17-rc1", false}, {"", false},
  };
  for (const auto& c : cases) {
    Client client;
    client.version = c.version;
    auto args = client.copyArgs();
    EXPECT_EQ(args.containerOnly, c.containerOnly) << "version \"" << c.version << "\"";
    EXPECT_EQ(args.name, "");
    EXPECT_FALSE(args.live);
    EXPECT_EQ(args.mode, "pull");
  }
}

TEST(CompareVersions, OrdersWordsNumbersAndMissingParts) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.0", "1.0", 0},
      {"1.0", "1", 0},           // a missing part counts as 0
      {"1.02", "1.2", 0},        // same number, different text
      {"1.0dev", "1.0alpha", -1},
      {"1.0a", "1.0alpha", 0},
      {"1.0alpha", "1.0beta", -1},
      {"1.0b1", "1.0RC1", -1},
      {"1.0rc1", "1.0#1", -1},
      {"1.0#1", "1.0", -1},      // "#" (-2) before the missing part (0)
      {"1.0", "1.0pl1", -1},
      {"1.0p1", "1.0pl1", 0},
      {"1.0foo", "1.0dev", -1},  // unknown words come first of all
      {"1.0Rc1", "1.0rc1", -1},  // words are case-sensitive: "Rc" is unknown
      {"1.0foo", "1.0bar", 0},   // two unknown words are equal
      {"1_0", "1.0", 0},
      {"1+0", "1-0", 0},
      {"1..0", "1.0", 0},
      {"99999999999999999999", "1", 1},
  };
  for (const auto& c : cases) {
    int forward = compareVersions(c.a, c.b);
    int backward = compareVersions(c.b, c.a);
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(forward), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(backward), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace skiff::lxd
