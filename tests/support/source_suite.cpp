/*
 * Keeps the source and the optional service in static members, so they outlive each case's fixture
 * object.
 */
#include "source_suite.hpp"

namespace skiff::test {

std::unique_ptr<ScratchContainer> SourceSuite::source_;
std::unique_ptr<BackupService> SourceSuite::service_;

void SourceSuite::setUpSource(const std::string& prefix, const std::string& script, With with) {
  source_ = std::make_unique<ScratchContainer>(prefix);
  int status = 0;
  std::string out = source_->exec(script, &status);
  // On failure this returns before any service starts, leaving source_ set for teardown.
  ASSERT_EQ(status, 0) << out;
  if (with == With::sharedService) service_ = std::make_unique<BackupService>();
}

void SourceSuite::TearDownTestSuite() {
  // The service first: a job it still runs could make one more copy.
  service_.reset();
  // An empty id gives "<source name>-backup-", the prefix shared by every copy; copyOf reads
  // source_, so this precedes its reset.
  if (source_) deleteContainersWithPrefix(copyOf(""));
  source_.reset();
}

void SourceSuite::SetUp() {
  if (service_) service_->clearDestination();
}

std::string SourceSuite::copyOf(const std::string& id) { return source_->name() + "-backup-" + id; }

}  // namespace skiff::test
