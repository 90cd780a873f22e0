#pragma once
// What the pull's tests run against: a container of the lab's daemon, made once per suite, a
// connection to that daemon, and a job's log lines caught in memory.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../support/lab.hpp"
#include "../support/log_capture.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"
#include "lxd/server.hpp"

namespace skiff::files {

// The suite's container and the daemon's connection (over its Unix socket), shared by its
// cases and gone with the suite. A suite's SetUpTestSuite calls setUpContainer.
class ContainerSuite : public ::testing::Test {
 protected:
  // A container named `prefix` and random hex, with `script` run in it by `sh -c`.
  static void setUpContainer(const std::string& prefix, const std::string& script);
  static void TearDownTestSuite();

  static test::ScratchContainer* container_;
  static std::shared_ptr<lxd::Server>* server_;
};

// Log lines of one job, in memory.
struct JobLog {
  test::LogCapture out;
  logging::Logger logger{logging::Level::debug, out.fd()};
  logging::Entry entry() { return logging::Entry(logger).with("job", "j1"); }
  std::string text() const { return out.text(); }
};

}  // namespace skiff::files
