#pragma once
// Running a command's work so that SIGINT or SIGTERM ends it in order: the work is
// abandoned, a last step (a cancel) gets a short grace, and a second signal ends even that.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace skiff::cli {

struct Interruptible {
  int status = 0;             // the work's own, when no signal came
  std::optional<int> signal;  // the last signal that came: the work was abandoned
};

// Runs `work` to its end on a private io_context. The first SIGINT or SIGTERM cancels it
// (its coroutine sees a terminal cancellation and its end is ignored) and runs
// `onInterrupt`, for at most `grace`; a second signal stops at once. The signals are
// taken through Asio's signal_set, so no handler does more than note them.
Interruptible runInterruptible(boost::asio::awaitable<int> work,
                               std::function<boost::asio::awaitable<void>()> onInterrupt,
                               std::chrono::milliseconds grace);

}  // namespace skiff::cli
