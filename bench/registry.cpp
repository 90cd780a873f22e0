// The job list with 100 000 registered jobs: Keys under the registry's lock plus the JSON
// encoding, against a baseline of encoding the same ids from a plain vector.

#include <fcntl.h>

#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frame/handler.hpp"
#include "frame/request_id.hpp"
#include "jobs/persistent_operations.hpp"
#include "logging/entry.hpp"

namespace {

using namespace skiff;
constexpr int jobCount = 100000;

boost::asio::awaitable<void> addAll(std::shared_ptr<jobs::PersistentOperations> registry, logging::Logger& logger) {
  for (int i = 0; i < jobCount; ++i) {
    auto job = std::make_shared<jobs::BackupCommand>();
    job->id = frame::genID();
    job->timestamp = std::chrono::system_clock::now();
    job->log = logging::Entry(logger).with("reqID", job->id);
    co_await registry->Add(job);
  }
}

struct Fixture {
  Fixture() {
    registry = jobs::NewPersistentOperations(ioc.get_executor(), logger, [](jobs::BackupCommand) {});
    std::thread runner([this] { ioc.run(); });
    boost::asio::co_spawn(ioc, addAll(registry, logger), boost::asio::use_future).get();
    while (registry->Keys().size() < std::size_t(jobCount)) std::this_thread::yield();
    ioc.stop();
    runner.join();
  }
  int devNull = ::open("/dev/null", O_WRONLY);
  logging::Logger logger{logging::Level::info, devNull};
  boost::asio::io_context ioc;
  std::shared_ptr<jobs::PersistentOperations> registry;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListJobs(benchmark::State& state) {
  auto& registry = *fixture().registry;
  for (auto _ : state) {
    std::string body = frame::jobListJson(registry.Keys());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * jobCount);
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond);

// Baseline: the same ids, already in a vector, encoded the same way.
void BM_EncodeOnlyBaseline(benchmark::State& state) {
  std::vector<std::string> ids = fixture().registry->Keys();
  for (auto _ : state) {
    std::string body = frame::jobListJson(ids);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * jobCount);
}
BENCHMARK(BM_EncodeOnlyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
