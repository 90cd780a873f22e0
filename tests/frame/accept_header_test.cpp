// Which Accept headers ask for a route's extra media type, and which keep the usual answer.

#include <string>

#include <gtest/gtest.h>

#include "frame/accept_header.hpp"

namespace {

// Runs each Accept header through acceptsExactly for application/json and compares the verdict.
// Letter case, blanks around separators and other parameters change nothing, while wildcards and
// longer names sharing the prefix do not count.
TEST(AcceptHeader, OnlyTheTypeItselfWithAQualityAboveZeroCounts) {
  struct Case {
    std::string accept;
    bool asks;
  };
  // The quality edge lies between q=0.001, which still asks, and q=0 or Q=0.000, which refuse.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"text/html, application/json;q=0.5", true},
      {"text/plain ,\tapplication/json ; charset=utf-8", true},
      {"application/json;q=0.001", true},
      {"application/json;q=0", false},
      {"application/json; Q=0.000", false},
      {"*/*", false},
      {"application/*", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skiff::frame::acceptsExactly(c.accept, "application/json"), c.asks) << '"' << c.accept << '"';
}

}  // namespace
