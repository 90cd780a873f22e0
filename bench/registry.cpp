// The job list with 100 000 registered jobs: the ids under the registry's lock plus the JSON
// encoding, against a baseline of encoding the same ids from a plain vector.

#include <fcntl.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "frame/job_routes.hpp"
#include "frame/request_id.hpp"
#include "jobs/registry.hpp"
#include "logging/entry.hpp"

namespace {

using namespace skiff;
constexpr int jobCount = 100000;

struct Fixture {
  Fixture() {
    for (int i = 0; i < jobCount; ++i) {
      std::string id = frame::genID();
      registry.enterUnstored(std::make_shared<jobs::Job>(id, jobs::JobRequest{}, boost::json::object{},
                                                         logging::Entry(logger).with("reqID", id)),
                             [](std::shared_ptr<jobs::Job>) { return true; });
    }
  }
  int devNull = ::open("/dev/null", O_WRONLY);
  logging::Logger logger{logging::Level::info, devNull};
  jobs::Registry registry{logger};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListJobs(benchmark::State& state) {
  auto& registry = fixture().registry;
  for (auto _ : state) {
    std::string body = frame::jobListJson(registry.ids());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * jobCount);
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond);

// Baseline: the same ids, already in a vector, encoded the same way.
void BM_EncodeOnlyBaseline(benchmark::State& state) {
  std::vector<std::string> ids = fixture().registry.ids();
  for (auto _ : state) {
    std::string body = frame::jobListJson(ids);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * jobCount);
}
BENCHMARK(BM_EncodeOnlyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
