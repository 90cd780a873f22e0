// One request-like info line in the plain form, written to /dev/null, beside one write(2)
// of the same finished bytes: what formatting and locking add to the system call.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "logging/entry.hpp"
#include "logging/logger.hpp"

namespace {

using skiff::logging::Entry;
using skiff::logging::Level;
using skiff::logging::Logger;

const skiff::logging::Fields kRequestFields{
    {"reqID", "9f86d081884c7d65"}, {"url", "/backup"}, {"method", "POST"}, {"ip", "192.0.2.10:53211"}};

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The bytes the logger writes for one such line.
std::string finishedLine() {
  int fd = ::memfd_create("line", MFD_CLOEXEC);
  {
    Logger logger(Level::info, fd);
    Entry(logger).with(kRequestFields).info("");
  }
  struct stat st {};
  ::fstat(fd, &st);
  std::string line(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) line.clear();
  ::close(fd);
  return line;
}

void LoggerRequestLine(benchmark::State& state) {
  Logger logger(Level::info, devNull());
  Entry request = Entry(logger).with(kRequestFields);
  for (auto _ : state) request.info("");
}
BENCHMARK(LoggerRequestLine);

// The same line with the four fields given to the line itself rather than to a context:
// every field is formatted on every line.
void LoggerLineWithItsOwnFields(benchmark::State& state) {
  Logger logger(Level::info, devNull());
  for (auto _ : state) logger.write(Level::info, "", kRequestFields);
}
BENCHMARK(LoggerLineWithItsOwnFields);

void RawWriteOfTheSameLine(benchmark::State& state) {
  std::string line = finishedLine();
  state.SetLabel(std::to_string(line.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(::write(devNull(), line.data(), line.size()));
}
BENCHMARK(RawWriteOfTheSameLine);

// Keeps each benchmark's per-line times for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The fastest repetition, or the median when only aggregates are reported.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      if (median && best_.count(run.run_name.function_name)) continue;
      auto& best = best_[run.run_name.function_name];
      double real = run.GetAdjustedRealTime(), cpu = run.GetAdjustedCPUTime();
      if (best.first == 0 || real < best.first) best.first = real;
      if (best.second == 0 || cpu < best.second) best.second = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    auto raw = best_.find("RawWriteOfTheSameLine");
    if (raw == best_.end()) return;
    for (const char* name : {"LoggerRequestLine", "LoggerLineWithItsOwnFields"}) {
      auto logger = best_.find(name);
      if (logger == best_.end()) continue;
      std::printf("%s / raw write: %.2f (real time), %.2f (CPU time); at most 2 is the aim\n", name,
                  logger->second.first / raw->second.first, logger->second.second / raw->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Other work on the machine comes and goes: repetitions of the two benchmarks are
  // interleaved so that both see the same weather, and the ratio uses each one's fastest.
  std::vector<char*> args(argv, argv + argc);
  std::string defaults[] = {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=0.2"};
  args.insert(args.begin() + 1, {defaults[0].data(), defaults[1].data(), defaults[2].data()});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
