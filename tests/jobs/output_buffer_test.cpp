/*
 * Checks that a bounded byte buffer stores what fits, counts what is written beyond that, and
 * still holds its content after it is closed.
 */
#include "jobs/memory_buffer.hpp"

#include <gtest/gtest.h>

namespace skiff::jobs {
namespace {

TEST(MemoryBuffer, KeepsBytesUpToItsBoundAndCountsTheRest) {
  MemoryBuffer b(8);
  b.Write("abc");
  // The explicit length carries the zero byte; a plain literal would end at it.
  b.Write(std::string_view("\0d", 2));
  EXPECT_EQ(b.Len(), 5u);
  EXPECT_EQ(b.String(), std::string("abc\0d", 5));
  EXPECT_FALSE(b.passedBound());

  b.Write("efg");  // exactly at the bound
  EXPECT_FALSE(b.passedBound());
  b.Write("hij");
  EXPECT_TRUE(b.passedBound());
  EXPECT_EQ(b.Len(), 8u);
  // 3 + 2 + 3 + 3 = 11 bytes were offered and 8 kept, so "hij" is counted but not stored.
  EXPECT_EQ(b.written(), 11u);
  EXPECT_EQ(b.String(), std::string("abc\0defg", 8));
}

TEST(MemoryBuffer, CloseReportsSuccessPrintsItsLineAndKeepsTheContent) {
  MemoryBuffer b;
  b.Write("kept");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(b.Close().ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "closing buffer...\n");
  EXPECT_EQ(b.String(), "kept");
}

}  // namespace
}  // namespace skiff::jobs
