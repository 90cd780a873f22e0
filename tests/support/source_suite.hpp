#pragma once
// The fixture of the suites that run real jobs: one scratch source container on the lab's
// daemon, filled once before the suite's first case; optionally one skiffd that serves every
// case; and, after the last case, the service stopped and every copy a job made of the source
// ("<source>-backup-<id>", kept by design or left by a failed stop) deleted with the source.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backup_service.hpp"
#include "lab.hpp"

namespace skiff::test {

class SourceSuite : public testing::Test {
 protected:
  enum class With { ownServices, sharedService };

  // Called from a suite's SetUpTestSuite: launches the source (named `prefix` + random hex),
  // runs `script` in it (which must succeed), then starts the shared service when asked.
  static void setUpSource(const std::string& prefix, const std::string& script, With with = With::ownServices);
  static void TearDownTestSuite();
  // Each case starts from an empty destination of the shared service.
  void SetUp() override;

  // The copy a job of the source with this id makes.
  static std::string copyOf(const std::string& id);

  static std::unique_ptr<ScratchContainer> source_;
  // Set with With::sharedService only.
  static std::unique_ptr<BackupService> service_;
};

}  // namespace skiff::test
