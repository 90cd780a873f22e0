// The logging library's default logger, through which start-up failures go.

#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/child_process.hpp"
#include "../support/log_capture.hpp"
#include "clock.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace skiff::logging {
namespace {

// Standard error, threshold info; forked so that the test owns the child's standard error.
TEST(StartupLogger, WritesInfoAndAboveToStandardError) {
  skiff::test::LogCapture out;
  int status = skiff::test::runForked([&out] {
    test::ScopedTimeZone utc("UTC");
    ::dup2(out.fd(), STDERR_FILENO);
    startupLogger().setClock([] { return test::at(1772368496); });
    Entry log(startupLogger());
    log.debug("hidden");
    log.info("Connected to LXD", {{"version", "5.0.2"}});
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.text(), "time=\"2026-03-01T12:34:56Z\" level=info msg=\"Connected to LXD\" version=5.0.2\n");
}

}  // namespace
}  // namespace skiff::logging
