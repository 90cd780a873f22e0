/*
 * Checks, on plain values and parsed JSON, how the description of a copy is made from its source's
 * record. One table runs edit lists through editProfiles alone. The other tests hand a record to
 * editCopyDescription, which changes it in place, and then inspect that same object.
 */
#include "jobs/copy_description.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace skiff::jobs {
namespace {

TEST(EditProfiles, AppliesEditsInOrderStartingFromNoneAndKeepsFirstAppearanceOrder) {
  struct Case {
    std::vector<std::string> edits;
    std::vector<std::string> want;
  };
  // A removed name loses its place: "a", "b", "-a", "a" goes [a], [a, b], [b], [b, a]. A plain
  // repeat keeps the first one.
  const Case cases[] = {
      {{}, {}},
      {{"-"}, {}},
      {{"default", "-default", "web"}, {"web"}},
      {{"a", "-", "b"}, {"b"}},
      {{"x", "--x"}, {"x"}},                   // "--x" removes "-x", not x
      {{"-x", "a"}, {"a"}},                    // removing a non-member changes nothing
      {{"a", "", "b", ""}, {"a", "b"}},        // an empty entry names no profile
      {{"a", "a", "b", "-a"}, {"b"}},
      // The daemon applies profiles in list order, later ones winning.
      {{"b", "a", "c"}, {"b", "a", "c"}},
      {{"default", "a", "b", "c"}, {"default", "a", "b", "c"}},
      {{"c", "b", "c", "a"}, {"c", "b", "a"}},
      {{"a", "b", "-a", "a"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    // Brackets keep empty entries visible in a failure: "a", "" prints as [a][].
    std::string label;
    for (auto& e : c.edits) label += "[" + e + "]";
    EXPECT_EQ(editProfiles(c.edits), c.want) << label;
  }
}

TEST(EditCopyDescription, DropsVolatileKeysButTheBaseImageAndSetsProfilesAndEphemeral) {
  // The near misses pin a case-sensitive prefix match: bare "volatile" goes even without a dot,
  // while "volatil", "user.volatile" and "Volatile.x" stay.
  auto record = boost::json::parse(R"({
    "name": "c1", "profiles": ["default", "web"], "ephemeral": false,
    "config": {
      "volatile.base_image": "abc", "volatile.eth0.hwaddr": "00:16", "volatile.idmap.next": "[]",
      "volatile": "x", "volatil": "1", "user.volatile": "2", "Volatile.x": "3",
      "volatile.last_state.power": "RUNNING", "limits.cpu": "1"
    },
    "expanded_config": {"volatile.eth0.hwaddr": "00:16"}
  })").as_object();
  editCopyDescription(record, {"default", "-", "backup"}, true);

  auto want = boost::json::parse(R"({
    "volatile.base_image": "abc", "volatil": "1", "user.volatile": "2", "Volatile.x": "3",
    "limits.cpu": "1"
  })").as_object();
  // Object equality ignores key order, so only the surviving keys and their values count.
  EXPECT_EQ(record["config"].as_object(), want) << boost::json::serialize(record["config"]);
  EXPECT_EQ(record["profiles"], boost::json::parse(R"(["backup"])"));
  EXPECT_EQ(record["ephemeral"], true);
  // Only the container's own configuration is edited.
  EXPECT_TRUE(record["expanded_config"].as_object().contains("volatile.eth0.hwaddr"));
}

TEST(EditCopyDescription, NoEditsGiveAnEmptyProfileListAndAMissingConfigIsNoFault) {
  auto record = boost::json::parse(R"({"profiles": ["default"]})").as_object();
  editCopyDescription(record, {}, false);
  EXPECT_EQ(record["profiles"], boost::json::array{});
  EXPECT_EQ(record["ephemeral"], false);
  // Uses contains() because record["config"] would itself insert a null entry.
  EXPECT_FALSE(record.contains("config"));
}

}  // namespace
}  // namespace skiff::jobs
