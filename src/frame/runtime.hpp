#pragma once
// What lives as long as the process: built once at start-up, after the settings, and handed
// down to whatever uses it. Nothing below the frame reaches for process-wide state.

#include <chrono>
#include <string>

#include "frame/status_counts.hpp"
#include "files/disk_pool.hpp"
#include "files/pull.hpp"
#include "jobs/metrics.hpp"
#include "jobs/pipeline.hpp"
#include "lxd/client.hpp"

namespace skiff::frame {

// The settings the pipelines read, as start-up has read and checked them.
struct PipelineSettings {
  std::string destination;  // FILE_DESTINATION
  bool manifest = false;    // MANIFEST=1
  files::PullMethod pullMethod = files::PullMethod::automatic;  // PULL_METHOD
  std::chrono::nanoseconds jobTimeout = std::chrono::hours(12);  // JOB_TIMEOUT
  std::string jobTimeoutText = "12h";                            // as given, for the failure text
};

struct Runtime {
  Runtime(lxd::Client lxdClient, PipelineSettings settings, jobs::Registry& registry)
      : client(std::move(lxdClient)),
        pipeline{.server = client.server,
                 .copyArgs = client.copyArgs(),
                 .destination = std::move(settings.destination),
                 .manifest = settings.manifest,
                 .pullMethod = settings.pullMethod,
                 .metrics = jobMetrics,
                 .disk = diskPool,
                 .jobTimeout = settings.jobTimeout,
                 .jobTimeoutText = std::move(settings.jobTimeoutText),
                 .registry = registry} {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  lxd::Client client;
  jobs::JobMetrics jobMetrics;
  HttpStatusCounts httpStatus;
  files::DiskPool diskPool;
  // Last: it refers to the members above.
  const jobs::PipelineContext pipeline;
};

}  // namespace skiff::frame
