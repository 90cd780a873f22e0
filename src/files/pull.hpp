#pragma once
// Pulling listed files out of a container into one local directory.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "files/disk_pool.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::files {

// Where a pull counts what it wrote: counters the caller owns (the service's job metrics).
struct PullCounters {
  std::atomic<std::uint64_t>& bytes;  // written into temporaries, chunk by chunk
  std::atomic<std::uint64_t>& files;  // written whole and flushed
};

// How the files travel (PULL_METHOD). `stream`: as one tar stream out of the copy, what it
// does not deliver fetched per file, and a copy without a usable archiver fails the pull;
// `automatic`: the same, but such a copy (or a list too short to be worth an exec) gets the
// per-file pull; `files`: the per-file pull only.
enum class PullMethod { automatic, stream, files };

struct PullSettings {
  PullMethod method = PullMethod::files;
  // The archiver's environment (the job's command's).
  std::map<std::string, std::string> environment;
  // Files in flight at once: enough to hide the daemon's latency per file, while the
  // descriptors, buffers and daemon connections of a pull stay a small fixed number
  // however long the list is.
  std::size_t window = 8;
  // When set and true, the pull stops at the next chunk and fails.
  const std::atomic<bool>* stopping = nullptr;
  // When set: after the files, a manifest of their SHA-256 sums lands under this name in
  // the target, by the same rules as the files (checked up front, linked last).
  std::string manifestName;
  // When set: once the pull has succeeded, the base names it landed, in landing order (the
  // sources' order, the manifest last).
  std::vector<std::string>* landedNames = nullptr;
};

// Fetches every source from `container` and lands it in `target` as target/<base name>
// with the source's permission bits, whole and flushed. A Landing owns the targets; the
// pull streams each file's bytes into the descriptor the Landing gives it. Every target
// name is reserved before anything is requested, so a clash fails the pull before a byte
// moves. On failure, when `settings.stopping` turns true, or when the calling task is
// cancelled (through its asio cancellation slot), nothing of this pull stays in the
// target, and its temporaries are gone before it returns. A cancellation ends the daemon
// reads in flight at once and never throws out of the pull: it fails with "could not copy
// fileL the pull was cancelled". The calling task's throwing on cancellation is left off. The files and bytes it writes are counted in `counters`;
// every open, write, flush, close and unlink in the target runs on `disk`, never on the
// caller's threads. `sources` and `disk` must outlive the pull; `jobId` names its
// temporaries' folder.
boost::asio::awaitable<Result<void>> pullFiles(std::shared_ptr<lxd::Server> server, logging::Entry log,
                                               std::string container, std::vector<std::string_view> sources,
                                               std::string target, std::string jobId, DiskPool& disk,
                                               PullCounters counters, PullSettings settings = {});

}  // namespace skiff::files
