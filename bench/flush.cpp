// How a landing's flush should be done on this file system: N files of 1 KiB written, flushed
// and renamed into place as a job lands them, either with one fsync per file (the baseline) or
// with one syncfs of the file system after the last write; each on a quiet file system and with
// 64 MiB or 512 MiB of someone else's data not yet written back (a daemon's copy sharing it),
// which a syncfs writes out as well. The folder is SKIFF_BENCH_DIR (default /var/tmp): point it at the
// destination's file system. Compare each syncfs row with the fsync row of the same N and load.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string benchRoot() {
  const char* dir = std::getenv("SKIFF_BENCH_DIR");
  return dir && *dir ? dir : "/var/tmp";
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// Another writer's data, left dirty in the page cache.
void dirty(const fs::path& file, std::size_t bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0, "open");
  std::vector<char> block(1 << 20, 'x');
  for (std::size_t done = 0; done < bytes; done += block.size()) check(::write(fd, block.data(), block.size()) > 0, "write");
  ::close(fd);
}

void land(benchmark::State& state, bool oneSyncfs) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto others = static_cast<std::size_t>(state.range(1)) << 20;
  const fs::path root = fs::path(benchRoot()) / ("skiff-flush-bench-" + std::to_string(::getpid()));
  const std::vector<char> data(1024, 'd');
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    ::sync();
    if (others) dirty(root / "others", others);
    state.ResumeTiming();

    int folder = ::open((root / "tmp").c_str(), O_RDONLY | O_DIRECTORY);
    check(folder >= 0, "open folder");
    for (std::size_t i = 0; i < files; ++i) {
      std::string name = std::to_string(i) + ".part";
      int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      check(fd >= 0, "openat");
      check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
      if (!oneSyncfs) check(::fsync(fd) == 0, "fsync");
      ::close(fd);
    }
    if (oneSyncfs) check(::syncfs(folder) == 0, "syncfs");
    int destination = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    check(destination >= 0, "open destination");
    for (std::size_t i = 0; i < files; ++i) {
      std::string from = std::to_string(i) + ".part", to = "f" + std::to_string(i);
      check(::renameat(folder, from.c_str(), destination, to.c_str()) == 0, "renameat");
    }
    check(::fsync(destination) == 0, "fsync destination");
    ::close(destination);
    ::close(folder);
  }
  fs::remove_all(root);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files * state.iterations()), benchmark::Counter::kIsRate);
}

void fsyncEach(benchmark::State& state) { land(state, false); }
void syncfsOnce(benchmark::State& state) { land(state, true); }

void cases(benchmark::internal::Benchmark* b) {
  for (int others : {0, 64, 512})
    for (int files : {8, 64, 512, 4096}) b->Args({files, others});
  b->ArgNames({"files", "dirtyMiB"})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

BENCHMARK(fsyncEach)->Apply(cases);
BENCHMARK(syncfsOnce)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
