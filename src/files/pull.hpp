#pragma once
// Pulling listed files out of a container into one local directory.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "files/disk_pool.hpp"
#include "files/pull_settings.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::files {

// Fetches every source from `container` and lands it in `target` as target/<base name>
// with the source's permission bits, whole and flushed. A Landing owns the targets; the
// pull streams each file's bytes into the descriptor the Landing gives it. Every target
// name is reserved before anything is requested, so a clash fails the pull before a byte
// moves. On failure, when `settings.stopping` turns true, or when the calling task is
// cancelled (through its asio cancellation slot), nothing of this pull stays in the
// target, and its temporaries are gone before it returns. A cancellation ends the daemon
// reads in flight at once and never throws out of the pull: it fails with "could not copy
// fileL the pull was cancelled". The calling task's throwing on cancellation is left off.
// The files and bytes it writes are counted in `counters`; every open, write, flush, close
// and unlink in the target runs on `disk`, never on the caller's threads. `sources` and
// `disk` must outlive the pull; `jobId` names its temporaries' folder.
boost::asio::awaitable<Result<void>> pullFiles(std::shared_ptr<lxd::Server> server, logging::Entry log,
                                               std::string container, std::vector<std::string_view> sources,
                                               std::string target, std::string jobId, DiskPool& disk,
                                               PullCounters counters, PullSettings settings = {});

}  // namespace skiff::files
