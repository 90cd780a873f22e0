#pragma once
// The listed files as one tar stream out of the copy: one exec of the copy's own `tar` per
// batch of paths, its standard output read over the daemon's WebSocket as it arrives, each
// entry that is plainly one listed file landed as it passes. Whatever the stream does not
// deliver whole is left to the per-file pull; the stream never fails a pull by itself.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/landing.hpp"
#include "files/manifest.hpp"
#include "files/pull_settings.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::files {

struct StreamJob {
  std::shared_ptr<lxd::Server> server;
  logging::Entry log;
  std::string container;
  const std::vector<std::string_view>* sources = nullptr;  // by index, as reserved in `landing`
  std::map<std::string, std::string> environment;         // the archiver's, as the job's command had it
  Landing* landing = nullptr;
  std::vector<Sha256>* digests = nullptr;  // by index; none without a manifest
  const PullCounters* counters = nullptr;
  const std::atomic<bool>* stopping = nullptr;  // set: the stream ends at once
};

struct StreamOutcome {
  // False when the first exec gave no tar archive at all (no archiver, or one that refused
  // the options); nothing was landed then.
  bool archiverUsable = true;
  std::vector<bool> delivered;  // by index: landed from the stream, complete
  std::size_t landed = 0;
  std::string ended;  // why the stream stopped before the end of its list; empty if it did not
  std::string errText;  // the start of what the archiver wrote to standard error
};

// Blocking, for a stream seat's thread: runs the daemon's WebSockets on an io_context of its
// own, and writes the landed files itself.
StreamOutcome streamFiles(const StreamJob& job);

}  // namespace skiff::files
