// Placeholder until the pipeline lands.
#include "jobs/pipeline.hpp"

namespace skiff::jobs {

boost::asio::awaitable<void> process(BackupCommand, const PipelineContext&) { co_return; }

PersistentOperations::Starter pipelineStarter(boost::asio::any_io_executor, const PipelineContext&) {
  return [](BackupCommand) {};
}

}  // namespace skiff::jobs
