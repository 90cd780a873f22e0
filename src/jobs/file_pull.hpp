#pragma once
// Pulling listed files out of a container into one local directory.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "jobs/disk_pool.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::jobs {

struct PullSettings {
  // Files in flight at once: enough to hide the daemon's latency per file, while the
  // descriptors, buffers and daemon connections of a pull stay a small fixed number
  // however long the list is.
  std::size_t window = 8;
  // When set and true, the pull stops at the next chunk and fails.
  const std::atomic<bool>* stopping = nullptr;
  // When set: after the files, a manifest of their SHA-256 sums lands under this name in
  // the target, by the same rules as the files (checked up front, linked last).
  std::string manifestName;
};

// Where a pull counts what reached the destination's temporaries.
struct PullCounters {
  std::atomic<std::uint64_t>& bytes;
  std::atomic<std::uint64_t>& files;
};

// Fetches every source from `container` and lands it in `target` as target/<base name>
// with the source's permission bits, whole and flushed (see Landing). Every target name
// is checked before anything is requested, so a clash fails the pull before a byte moves.
// On failure or when `settings.stopping` turns true, nothing of this pull stays in the
// target; the files and bytes it writes are counted in `counters`. Disk work runs on `pool`. (The pull is not cancelled through asio: its reads, writes and flushes run on
// several tasks and threads at once, and it stops at its own next chunk instead.) `sources` must
// outlive the pull; `jobId` names its temporaries.
boost::asio::awaitable<Result<void>> pullFiles(std::shared_ptr<lxd::Server> server, DiskPool& pool,
                                               PullCounters counters, logging::Entry log,
                                               std::string container, std::vector<std::string_view> sources,
                                               std::string target, std::string jobId, PullSettings settings = {});

}  // namespace skiff::jobs
