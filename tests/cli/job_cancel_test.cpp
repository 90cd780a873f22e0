// The client's reading of one answer to a cancel: what each status means and which text
// reaches the user.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/job_cancel.hpp"

namespace {

using skiff::cli::Answer;
using Kind = skiff::cli::CancelAnswer::Kind;

TEST(JobCancel, MeaningOfEachAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> kind;  // nothing: the answer is refused with `text`
    std::string text;          // why nothing was cancelled, or the refusal
  };
  const Case cases[] = {
      {202, "", Kind::accepted, ""},
      {409, "job has already ended\n", Kind::ended, "job has already ended"},
      {404, "", Kind::unknown, "job 0123456789abcdef is unknown or its outcome was already collected"},
      {400, "", std::nullopt, "unexpected answer from the service: HTTP 400"},
      {423, "", std::nullopt, "unexpected answer from the service: HTTP 423"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto answer = skiff::cli::cancelAnswerOf("0123456789abcdef", Answer{c.status, "", c.body});
    if (!c.kind) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.failure().text, c.text);
      continue;
    }
    ASSERT_TRUE(answer) << answer.failure().text;
    EXPECT_EQ(answer->kind, *c.kind);
    EXPECT_EQ(answer->reason, c.text);
  }
}

}  // namespace
