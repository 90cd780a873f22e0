#pragma once
// The per-file pull: each pending file fetched on its own through the daemon's file API, a
// window of them at once, and landed whole.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "files/pull_state.hpp"

namespace skiff::files {

// Fetches `pull.pending` in order with `window` workers (at least one). Fails with the first
// file's failure (logged once), or as the pull was cut short: cancelled, or stopped.
boost::asio::awaitable<Result<void>> pullPerFile(Pull& pull, std::size_t window);

}  // namespace skiff::files
