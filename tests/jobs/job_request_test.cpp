// Decoding a job body: which keys set which fields, null, repeats, and what fails.

#include <cctype>
#include <ostream>

#include <gtest/gtest.h>

#include "jobs/job_request.hpp"

namespace skiff::jobs {
namespace {

using Env = std::map<std::string, std::string>;
using List = std::vector<std::string>;

// Runs JSON job bodies through the decoder and checks either the resulting job or the failure's
// text. Two tables drive the parameterised tests: `Case` rows must decode and are compared field
// by field, `Bad` rows must fail with a given piece of text. Both take their test names from the
// row's description. A separate test decodes into a job that is already filled, because a fresh
// one cannot tell a field left alone from one reset to its default.
struct Case {
  const char* what;
  std::string body;
  // Expected results from here on. A row that stops early expects the rest to be empty or false,
  // so `{"null", "null"}` demands an entirely empty job.
  std::string name;
  bool ephemeral = false;
  List profiles;
  List command;
  Env environment;
};

// Each case is named and printed by its description, not dumped as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite. Every other character becomes `_`, so "null name" gives `null_name`, and two
// descriptions differing only in punctuation would collide.
template <class Param>
std::string nameOf(const testing::TestParamInfo<Param>& info) {
  std::string name;
  // The cast matters because `isalnum` is undefined for a negative `char`.
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class Decodes : public testing::TestWithParam<Case> {};

TEST_P(Decodes, SetsExactlyTheBodysFields) {
  const Case& c = GetParam();
  Result<JobRequest> r = decodeJobRequest(c.body);
  // Stops here on a failure, before `value()` is read.
  ASSERT_TRUE(r.ok()) << r.failure().text;
  const JobRequest& job = r.value();
  EXPECT_EQ(job.name, c.name);
  EXPECT_EQ(job.ephemeral, c.ephemeral);
  EXPECT_EQ(job.profileEdits, c.profiles);
  EXPECT_EQ(job.command, c.command);
  EXPECT_EQ(job.environment, c.environment);
}

// Repeated keys differ by type: lists `["a","b"]` then `["c"]` leave only `c`, while environments
// merge per key, so B=2 followed by B=3 and C=4 keeps A=1 and ends with B=3. The non-ASCII rows
// use ordinary literals, as raw strings would not process `\x`; a hex escape runs on through any
// following hex digit, so mind the character after it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Decodes,
    testing::Values(
        Case{"null", "null"},
        Case{"empty object", " {} \n"},
        Case{"all fields",
             R"({"Name":"web","Ephemeral":true,"Profiles":["default","-x"],"Command":["sh","-c","ls"],)"
             R"("Environment":{"A":"1","B":""}})",
             "web", true, {"default", "-x"}, {"sh", "-c", "ls"}, {{"A", "1"}, {"B", ""}}},
        Case{"empty name", R"({"Name":""})"},
        Case{"null name", R"({"Name":null})"},
        Case{"lower-case and upper-case keys", R"({"name":"a","EPHEMERAL":true,"cOmMaNd":["x"]})", "a", true, {}, {"x"}},
        Case{"exact then folded: later wins", R"({"Name":"a","name":"b"})", "b"},
        Case{"folded then exact: later wins", R"({"name":"b","Name":"a"})", "a"},
        Case{"repeated list: later wins", R"({"Profiles":["a","b"],"profiles":["c"]})", "", false, {"c"}},
        Case{"environment twice merges", R"({"Environment":{"A":"1","B":"2"},"environment":{"B":"3","C":"4"}})", "",
             false, {}, {}, {{"A", "1"}, {"B", "3"}, {"C", "4"}}},
        Case{"null empties a table", R"({"Environment":{"A":"1"},"Environment":null})"},
        Case{"null empties a list", R"({"Command":["a"],"Command":null})"},
        Case{"internal field names are skipped",
             R"({"id":"x","destName":"y","err":"z","timestamp":1,"log":{},"dstCt":{"name":"n"},"Name":"a"})", "a"},
        Case{"unknown keys skipped with nested values", R"({"x":[1,{"Name":"no"},[true,null]],"y":{"Name":"no"},"Name":"a"})",
             "a"},
        // Case folding of the keys: ASCII letters, and the non-ASCII letters whose simple
        // fold is an ASCII letter of a field name (U+017F LATIN SMALL LETTER LONG S).
        Case{"long s folds to s", "{\"Profile\xC5\xBF\":[\"p\"]}", "", false, {"p"}},
        Case{"other non-ASCII never matches", "{\"N\xC3\xA4me\":\"a\"}"}),
    nameOf<Case>);

TEST(DecodeNull, LeavesNameAndEphemeralButEmptiesListsAndTables) {
  JobRequest job;
  // Every field starts with a non-default value, so that both keeping and emptying are visible.
  job.name = "keep";
  job.ephemeral = true;
  job.profileEdits = {"p"};
  job.command = {"c"};
  job.environment = {{"A", "1"}};
  ASSERT_TRUE(decodeJobRequestInto(R"({"Name":null,"Ephemeral":null,"Profiles":null,"Command":null,"Environment":null})", job)
                  .ok());
  EXPECT_EQ(job.name, "keep");
  EXPECT_TRUE(job.ephemeral);
  EXPECT_TRUE(job.profileEdits.empty());
  EXPECT_TRUE(job.command.empty());
  EXPECT_TRUE(job.environment.empty());
}

struct Bad {
  const char* what;
  std::string body;
  // Matched as a substring, so the wording around it may change.
  std::string text;  // part of the failure's text
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.what; }

class Fails : public testing::TestWithParam<Bad> {};

TEST_P(Fails, WithTheDecodersText) {
  Result<JobRequest> r = decodeJobRequest(GetParam().body);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.failure().text.find(GetParam().text), std::string::npos) << r.failure().text;
}

// Type errors are expected to name the field in its canonical spelling: the lower-case
// `environment` body still reports `"Environment"`.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Fails,
    testing::Values(Bad{"empty", "", "incomplete JSON"},
                    Bad{"blank", "   ", "incomplete JSON"},
                    Bad{"array", "[]", "want an object"},
                    Bad{"string", R"("web")", "want an object"},
                    Bad{"a second value", R"({"Name":"a"} {})", "extra data"},
                    Bad{"trailing comma", R"({"Name":"a",})", "syntax error"},
                    Bad{"ephemeral as a string", R"({"Ephemeral":"true"})", "\"Ephemeral\""},
                    Bad{"name as a number", R"({"Name":1})", "\"Name\""},
                    Bad{"profiles as a string", R"({"Profiles":"default"})", "\"Profiles\""},
                    Bad{"number in the command", R"({"Command":["a",1]})", "\"Command\""},
                    Bad{"list in the command", R"({"Command":[["a"]]})", "\"Command\""},
                    Bad{"environment as a list", R"({"Environment":["A=1"]})", "\"Environment\""},
                    Bad{"nested environment value", R"({"environment":{"A":{"B":"1"}}})", "\"Environment\""},
                    Bad{"unclosed object", R"({"Name":"a")", "incomplete JSON"}),
    nameOf<Bad>);

}  // namespace
}  // namespace skiff::jobs
