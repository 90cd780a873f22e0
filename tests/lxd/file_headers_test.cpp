// The type and mode a file response's headers give.

#include <gtest/gtest.h>

#include "lxd/file_body.hpp"

namespace skiff::lxd {
namespace {

TEST(FileHeaders, ModeIsPermissionBitsOfDigitsOnly) {
  struct Case {
    const char* mode;
    unsigned expected;
  };
  const Case cases[] = {
      {"0600", 0600},   {"0755", 0755},   {"420", 0644},  {"0100644", 0644},  // the file type bits dropped
      {"0", 0},         {"", 0},          {"0x1ff", 0},   {"0800", 0},        {"12a", 0},
      // What strtoul would have taken: a sign, a number past its range (all bits). (Outer
      // blanks are the header's, which drops them.)
      {"-1", 0},        {"+0600", 0},     {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields header;
    header.set("X-LXD-mode", c.mode);
    ContainerFile file;
    readFileHeaders(header, file);
    EXPECT_EQ(file.mode, c.expected) << '"' << c.mode << '"';
  }
}

TEST(FileHeaders, TypeDefaultsToFile) {
  boost::beast::http::fields header;
  ContainerFile file;
  readFileHeaders(header, file);
  EXPECT_EQ(file.type, "file");
  header.set("X-LXD-type", "symlink");
  readFileHeaders(header, file);
  EXPECT_EQ(file.type, "symlink");
}

}  // namespace
}  // namespace skiff::lxd
