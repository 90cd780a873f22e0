#pragma once
// What the caller of a pull sets: where it counts, how its files travel, and what it leaves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "files/stop_view.hpp"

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
  // Once it says stopped, the pull stops at the next chunk (the stream within its poll) and
  // fails.
  StopView stop;
  // When set: after the files, a manifest of their SHA-256 sums lands under this name in
  // the target, by the same rules as the files (checked up front, linked last).
  std::string manifestName;
  // When set: once the pull has succeeded, the base names it landed, in landing order (the
  // sources' order, the manifest last).
  std::vector<std::string>* landedNames = nullptr;
  // When set: called once every target is complete, just before the first name is linked,
  // with the names about to land (in landing order). A failure it gives ends the pull before
  // any link, as any other failure does; after it, the links are no longer cut short.
  std::function<boost::asio::awaitable<std::optional<Failure>>(std::vector<std::string>)> beforeLinking;
};

}  // namespace skiff::files
