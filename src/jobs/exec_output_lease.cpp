#include "jobs/exec_output_lease.hpp"

#include <exception>
#include <utility>

namespace skiff::jobs {

boost::asio::awaitable<void> ExecOutputLease::remove() {
  auto files = std::exchange(files_, std::nullopt);
  if (!files) co_return;
  try {
    co_await server_->deleteExecOutput(std::move(*files));
  } catch (const std::exception&) {
    // Nothing to tell the caller: the job's outcome stands either way.
  }
}

}  // namespace skiff::jobs
