// Reading the operation an "async" reply announces, from literal replies as the daemon words them.

#include <boost/beast/http/message.hpp>
#include <gtest/gtest.h>

#include "lxd/operation_reader.hpp"
#include "lxd/query.hpp"

namespace skiff::lxd::test {
namespace {

namespace http = boost::beast::http;

Result<Operation> operationIn(const std::string& body) {
  http::response_header<> header;
  header.result(http::status::accepted);
  auto reply = parseReply(header, body, "http://unix.socket/1.0/containers");
  if (!reply) return reply.failure();
  return operationOf(*reply);
}

TEST(OperationOf, IdFromTheRecordElseTheUrlPathAndTheQueryKept) {
  struct Case {
    const char* name;
    std::string body;
    const char* id;     // nullptr: the reply is refused
    const char* query;
  };
  const Case cases[] = {
      {"single daemon", R"({"type":"async","operation":"/1.0/operations/6e0c-41","metadata":{"id":"6e0c-41"}})",
       "6e0c-41", ""},
      {"cluster member", R"({"type":"async","operation":"/1.0/operations/6e0c-41?project=default","metadata":{"id":"6e0c-41"}})",
       "6e0c-41", "project=default"},
      {"record without id", R"({"type":"async","operation":"/1.0/operations/6e0c-41?project=default","metadata":{}})",
       "6e0c-41", "project=default"},
      {"record id wins over the URL", R"({"type":"async","operation":"/1.0/operations/other","metadata":{"id":"6e0c-41"}})",
       "6e0c-41", ""},
      {"empty record id", R"({"type":"async","operation":"/1.0/operations/6e0c-41?project=p1&x=y","metadata":{"id":""}})",
       "6e0c-41", "project=p1&x=y"},
      {"no URL", R"({"type":"async","operation":"","metadata":{"id":"6e0c-41"}})", "6e0c-41", ""},
      {"neither", R"({"type":"async","operation":"","metadata":null})", nullptr, ""},
      {"URL of a query only", R"({"type":"async","operation":"/1.0/operations/?project=default","metadata":{}})",
       nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = operationIn(c.body);
    if (!c.id) {
      ASSERT_FALSE(op);
      EXPECT_EQ(op.failure().text, "The daemon's reply names no operation");
      continue;
    }
    ASSERT_TRUE(op) << op.failure().text;
    EXPECT_EQ(op->id, c.id);
    EXPECT_EQ(op->query, c.query);
  }
}

TEST(OperationTarget, CarriesTheDaemonsQueryAfterOurParameters) {
  EXPECT_EQ(operationTarget("6e0c-41", "", "/wait", "timeout=30"), "/1.0/operations/6e0c-41/wait?timeout=30");
  EXPECT_EQ(operationTarget("6e0c-41", "project=default", "/wait", "timeout=30"),
            "/1.0/operations/6e0c-41/wait?timeout=30&project=default");
  EXPECT_EQ(operationTarget("6e0c-41", "project=default", "", ""), "/1.0/operations/6e0c-41?project=default");
  EXPECT_EQ(operationTarget("a b/c", "", "", ""), "/1.0/operations/a%20b%2Fc");
}

}  // namespace
}  // namespace skiff::lxd::test
