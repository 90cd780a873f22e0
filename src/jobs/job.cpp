#include "jobs/job.hpp"

namespace skiff::jobs {

Job::Job(std::string id_, JobSpec spec_, boost::json::object sourceRecord_, logging::Entry requestLog,
         std::chrono::steady_clock::time_point createdAt_)
    : id(std::move(id_)),
      spec(std::move(spec_)),
      copyName(spec.name + "-backup-" + id),
      createdAt(createdAt_),
      sourceRecord(std::move(sourceRecord_)),
      log(requestLog.with({{"container", spec.name}, {"copy", copyName}})) {}

}  // namespace skiff::jobs
