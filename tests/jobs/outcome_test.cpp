// A job's status stream: the first report wins, and an offered failure is taken once.

#include <gtest/gtest.h>

#include "jobs/status_stream.hpp"

namespace skiff::jobs {
namespace {

using State = StatusStream::State;

TEST(StatusStream, FirstReportWinsAndAFailureIsTakenOnce) {
  StatusStream open;
  EXPECT_EQ(open.look().state, State::open);
  EXPECT_EQ(open.look().state, State::open);

  StatusStream failed;
  failed.offer(fail("first"));
  failed.offer(fail("second"));
  failed.end();
  StatusStream::Look taken = failed.look();
  EXPECT_EQ(taken.state, State::failed);
  ASSERT_TRUE(taken.failure);
  EXPECT_EQ(taken.failure->text, "first");
  StatusStream::Look after = failed.look();
  EXPECT_EQ(after.state, State::open) << "a taken failure is not offered again";
  EXPECT_FALSE(after.failure);

  StatusStream ended;
  ended.end();
  ended.offer(fail("late"));
  EXPECT_EQ(ended.look().state, State::ended);
  EXPECT_EQ(ended.look().state, State::ended) << "looking at an end takes nothing";
}

}  // namespace
}  // namespace skiff::jobs
