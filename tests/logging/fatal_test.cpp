// A fatal line ends the process with status 1, at once, after the line is out.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../support/child_process.hpp"
#include "../support/log_capture.hpp"
#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

int outputFd = -1;

void sayExitHandlersRan() {
  const char text[] = "exit handlers ran\n";
  [[maybe_unused]] auto n = ::write(outputFd, text, sizeof text - 1);
}

TEST(FatalLine, IsWrittenThenTheProcessExitsWithStatusOne) {
  skiff::test::LogCapture out;
  int status = skiff::test::runForked([&out] {
    test::ScopedTimeZone utc("UTC");
    outputFd = out.fd();
    std::atexit(sayExitHandlersRan);  // must not run: other threads may still use what they tear down
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    Logger logger(Level::info, out.fd());
    logger.setClock([] { return test::at(1772368496); });
    Entry(logger).with("reqID", "r1").fatal("No FILE_DESTINATION set; aborting", {{"error", Failure{"unset"}}});
    ::_exit(3);  // not reached
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.text(),
            "time=\"2026-03-01T12:34:56Z\" level=fatal msg=\"No FILE_DESTINATION set; aborting\" "
            "error=unset reqID=r1\n");
}

}  // namespace
}  // namespace skiff::logging
