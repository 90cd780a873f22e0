// The client's reading of one answer to a job's status query: the statuses the service
// gives, and the texts of answers it never gives.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/job_wait.hpp"

namespace {

using skiff::cli::Answer;
using skiff::cli::JobState;
using Kind = JobState::Kind;

TEST(JobWait, StateOfEachAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> kind;  // nothing: the answer is refused with `text`
    std::string text;          // the failure text of a failed job, or the refusal
    std::optional<std::vector<std::string>> files = {};  // a finished job's landed names
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {423, "", Kind::running, ""},
      {200, "", Kind::finished, ""},
      // The names as their bytes came: a line feed, a leading dash, a byte that is no UTF-8.
      {200, "{\"files\":[\"a b\",\"-x\",\"l\\nf\",\"\xff\"]}", Kind::finished, "", Names{"a b", "-x", "l\nf", "\xff"}},
      {200, "{\"files\":[]}", Kind::finished, "", Names{}},
      {200, "{\"files\":[1]}", std::nullopt, "the service's list of landed files is not a JSON object of names"},
      {200, "[\"a\"]", std::nullopt, "the service's list of landed files is not a JSON object of names"},
      {200, "{\"files\":[\"a\"", std::nullopt, "the service's list of landed files is not a JSON object of names"},
      {404, "", Kind::unknown, ""},
      {500, "copy operation failed\n", Kind::failed, "copy operation failed"},
      {500, "two lines\n\n", Kind::failed, "two lines\n"},  // only the one line feed goes
      {500, "", Kind::failed, ""},
      {202, "", std::nullopt, "unexpected answer from the service: HTTP 202"},
      {400, "", std::nullopt, "unexpected answer from the service: HTTP 400"},
      {503, "", std::nullopt, "unexpected answer from the service: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto state = skiff::cli::jobStateOf(Answer{c.status, "", c.body});
    if (!c.kind) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.failure().text, c.text);
      continue;
    }
    ASSERT_TRUE(state) << state.failure().text;
    EXPECT_EQ(state->kind, *c.kind);
    EXPECT_EQ(state->failure, c.text);
    EXPECT_EQ(state->files, c.files);
  }
}

}  // namespace
