// The logging library's default logger, through which start-up failures go.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

// Standard error, threshold info; forked so that the test owns the child's standard error.
TEST(StartupLogger, WritesInfoAndAboveToStandardError) {
  test::CapturedOutput out;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test::ScopedTimeZone utc("UTC");
    ::dup2(out.fd(), STDERR_FILENO);
    startupLogger().setClock([] { return test::at(1772368496); });
    Entry log(startupLogger());
    log.debug("hidden");
    log.info("Connected to LXD", {{"version", "5.0.2"}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.text(), "time=\"2026-03-01T12:34:56Z\" level=info msg=\"Connected to LXD\" version=5.0.2\n");
}

}  // namespace
}  // namespace skiff::logging
