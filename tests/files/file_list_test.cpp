/*
 * Runs a table of listing outputs through PathCursor: next() is called until it yields nothing,
 * then the collected paths and the invalid() count are compared with the case.
 */
#include "files/file_list.hpp"

#include <gtest/gtest.h>

namespace skiff::files {
namespace {

TEST(PathCursor, YieldsAbsolutePathsUntrimmedSkipsBlanksAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> paths;
    // Pieces that are neither blank nor absolute: " /a\n/b\n" gives 1, since its first piece
    // starts with a space, while "\n\n\n" gives 0.
    std::size_t invalid;
  };
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"blank pieces", "/a\n\n   \n/b\n", {"/a", "/b"}, 0},
      {"no final line feed", "/a\n/b", {"/a", "/b"}, 0},
      {"carriage returns stay", "/a\r\n/b\r\n", {"/a\r", "/b\r"}, 0},
      {"trailing blank stays", "/a \n", {"/a "}, 0},
      {"leading blank is invalid", " /a\n/b\n", {"/b"}, 1},
      {"relative paths are invalid", "a/b\n./c\n/d\n", {"/d"}, 2},
      {"unicode white space is blank", "\u00a0\u3000\t\v\f\r\n\u2028\n/x\n", {"/x"}, 0},
      {"invalid utf-8 is not blank", "\xff\n/x\n", {"/x"}, 1},
      {"only line feeds", "\n\n\n", {}, 0},
  };
  for (const auto& c : cases) {
    PathCursor cursor(c.output);
    std::vector<std::string> paths;
    while (auto path = cursor.next()) paths.emplace_back(*path);
    EXPECT_EQ(paths, c.paths) << c.name;
    // Read after the loop has drained the cursor, so the count covers the whole output.
    EXPECT_EQ(cursor.invalid(), c.invalid) << c.name;
    EXPECT_FALSE(cursor.next()) << c.name << ": the end stays the end";
  }
}

}  // namespace
}  // namespace skiff::files
