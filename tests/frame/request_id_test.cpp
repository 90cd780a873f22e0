// Ids come from bytes the random source really gave: a short read or an interrupted call
// is gone on from, a failed source is an error, never old bytes.

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "frame/request_id.hpp"

namespace skiff::frame::test {
namespace {

// A stand-in for getrandom that plays a script: each step gives at most that many bytes
// (counting up from 1), or fails with that errno when negative.
std::vector<int> script;
std::size_t step = 0;
unsigned char nextByte = 0;

ssize_t scripted(void* buffer, std::size_t length, unsigned int) {
  int s = step < script.size() ? script[step++] : static_cast<int>(length);
  if (s < 0) {
    errno = -s;
    return -1;
  }
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(s), length);
  for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buffer)[i] = ++nextByte;
  return static_cast<ssize_t>(n);
}

TEST(RequestId, FillsEveryByteFromTheSourceThroughShortReadsAndInterruptions) {
  struct Case {
    const char* what;
    std::vector<int> steps;
  };
  const std::vector<Case> cases = {
      {"whole at once", {}},
      {"a byte at a time", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"short, then interrupted, then the rest", {5, -EINTR, -EINTR, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script = c.steps;
    step = 0;
    nextByte = 0;
    unsigned char out[16];
    std::memset(out, 0xee, sizeof out);  // stale bytes that must not survive
    fillRandom(out, sizeof out, scripted);
    for (unsigned i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], i + 1) << i;
  }
}

TEST(RequestId, AFailingSourceIsAnErrorNotStaleBytes) {
  for (int failure : {-ENOSYS, 0}) {  // a refusal, and a source that gives nothing
    script = {4, failure};
    step = 0;
    unsigned char out[16];
    EXPECT_THROW(fillRandom(out, sizeof out, scripted), std::system_error) << failure;
  }
}

TEST(RequestId, IdsAreSixteenHexDigitsAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = genID();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace skiff::frame::test
