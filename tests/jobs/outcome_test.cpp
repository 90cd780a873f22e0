// A job's outcome: the first report wins, and a failure is collected once.

#include <gtest/gtest.h>

#include "jobs/outcome.hpp"

namespace skiff::jobs {
namespace {

using State = Outcome::State;

// Each block uses a fresh Outcome, since what collect answers depends on the reports and collects
// that came before it.
TEST(Outcome, FirstReportWinsAndAFailureIsCollectedOnce) {
  Outcome open;
  EXPECT_EQ(open.collect().state, State::running);
  EXPECT_EQ(open.collect().state, State::running);

  // Of these three reports only "first" counts: neither the second failure nor the success
  // replaces it.
  Outcome failed;
  failed.reportFailure(fail("first"));
  failed.reportFailure(fail("second"));
  failed.reportSuccess();
  Outcome::Look taken = failed.collect();
  EXPECT_EQ(taken.state, State::failed);
  ASSERT_TRUE(taken.failure);
  EXPECT_EQ(taken.failure->text, "first");
  Outcome::Look after = failed.collect();
  EXPECT_EQ(after.state, State::running) << "a taken failure is not offered again";
  EXPECT_FALSE(after.failure);

  // Here success comes first, so the late failure is dropped, and a second collect still finds the
  // end.
  Outcome ended;
  ended.reportSuccess();
  ended.reportFailure(fail("late"));
  EXPECT_EQ(ended.collect().state, State::finished);
  EXPECT_EQ(ended.collect().state, State::finished) << "looking at an end takes nothing";
}

}  // namespace
}  // namespace skiff::jobs
