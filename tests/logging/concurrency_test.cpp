// Many threads writing through one logger at once.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

// Builds the exact line expected for message i of a thread. The fields stand in key order (i, pad,
// thread), although the writers add thread first and i last.
std::string expectedLine(int thread, int i, const std::string& pad) {
  return "time=\"2026-03-01T12:34:56Z\" level=info msg=line i=" + std::to_string(i) + " pad=" + pad +
         " thread=" + std::to_string(thread);
}

// Lines longer than the pipe's buffer reach it in several parts; none of another
// thread's bytes may come between them.
TEST(Concurrency, EveryLineArrivesWholeFromManyThreads) {
  constexpr int kThreads = 4, kLines = 150;
  // Far above the 4096 bytes asked for as the pipe's size, so a line cannot pass in one atomic
  // write.
  constexpr std::size_t kPad = 10000;
  test::ScopedTimeZone utc("UTC");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string received;
  // Must already run while the writers log: they produce about 6 MB (4 x 150 x 10000 bytes) and
  // would block for good on a full pipe.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });

  {
    Logger logger(Level::info, fds[1]);
    logger.setClock([] { return test::at(1772368496); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        Entry log = Entry(logger).with("thread", t).with("pad", std::string(kPad, static_cast<char>('a' + t)));
        for (int i = 0; i < kLines; ++i) log.info("line", {{"i", i}});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // read() returns 0 only once the write end is closed, so the close has to come before this join;
  // received may be used here only after it.
  reader.join();
  ::close(fds[0]);

  // Threads finish lines in no fixed order, so the comparison ignores order but still counts
  // duplicates.
  std::multiset<std::string> got;
  std::size_t from = 0;
  for (std::size_t end; (end = received.find('\n', from)) != std::string::npos; from = end + 1) {
    got.insert(received.substr(from, end - from));
  }
  EXPECT_EQ(from, received.size()) << "output ends inside a line";
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    std::string pad(kPad, static_cast<char>('a' + t));
    for (int i = 0; i < kLines; ++i) expected.insert(expectedLine(t, i, pad));
  }
  EXPECT_TRUE(got == expected) << "lines were torn, lost or mixed (" << got.size() << " lines)";
}

}  // namespace
}  // namespace skiff::logging
