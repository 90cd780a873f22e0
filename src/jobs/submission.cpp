// Placeholder until the submission lands.
#include "jobs/submission.hpp"

namespace skiff::jobs {

boost::asio::awaitable<void> submit(frame::Request req, const lxd::Client&, PersistentOperations&, logging::Logger&) {
  req.w.writeStatus(500);
  co_return;
}

}  // namespace skiff::jobs
