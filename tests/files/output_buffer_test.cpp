/*
 * Fills an 8-byte OutputBuffer past its bound and checks what it keeps and what it counts.
 */
#include "files/output_buffer.hpp"

#include <gtest/gtest.h>

namespace skiff::files {
namespace {

TEST(OutputBuffer, KeepsBytesUpToItsBoundAndCountsTheRest) {
  OutputBuffer b(8);
  b.write("abc");
  b.write(std::string_view("\0d", 2));
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(std::string(b.view()), std::string("abc\0d", 5));
  EXPECT_FALSE(b.passedBound());

  b.write("efg");  // exactly at the bound
  EXPECT_FALSE(b.passedBound());
  // None of these fit: size() stays 8 while written() reaches 3 + 2 + 3 + 3 = 11.
  b.write("hij");
  EXPECT_TRUE(b.passedBound());
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b.written(), 11u);
  EXPECT_EQ(std::string(b.view()), std::string("abc\0defg", 8));
}

}  // namespace
}  // namespace skiff::files
