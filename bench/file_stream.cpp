// Streaming a file out of a container: Server::getContainerFile into a file on disk, beside
// curl fetching the same file over the same Unix socket. bench/file_stream.sh prepares the
// container and runs this once per file size, each in a fresh process, so that the peak
// RSS counter belongs to that size alone.
//
// Environment: SKIFF_BENCH_CONTAINER, SKIFF_BENCH_PATH (the file inside the container),
// SKIFF_BENCH_OUT (where to write it), LXD_DIR (default /var/lib/lxd).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/run_blocking.hpp"
#include "lxd/server.hpp"

namespace {

using namespace skiff;
using namespace skiff::lxd;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string socketPath() { return env("LXD_DIR", "/var/lib/lxd") + "/unix.socket"; }

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runBlocking(std::move(task));
}

// The file pull's way: the caller's 1 MiB buffer, each chunk written out before the next read.
boost::asio::awaitable<Result<std::size_t>> pull(std::shared_ptr<Server> server, std::string container,
                                                 std::string path, std::string out) {
  auto file = co_await server->getContainerFile(std::move(container), std::move(path));
  if (!file) co_return file.failure();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) co_return fail("cannot open " + out);
  std::vector<char> buffer(1024 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await file->body.readSome(boost::asio::buffer(buffer));
    if (!n) {
      ::close(fd);
      co_return n.failure();
    }
    if (*n == 0) break;
    for (std::size_t done = 0; done < *n;) {
      ssize_t w = ::write(fd, buffer.data() + done, *n - done);
      if (w <= 0) {
        ::close(fd);
        co_return fail("write failed");
      }
      done += static_cast<std::size_t>(w);
    }
    total += *n;
  }
  ::close(fd);
  co_return total;
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_GetContainerFile(benchmark::State& state) {
  ConnectionArgs args;
  args.unixSocket = socketPath();
  auto server = run(Server::connect(args));
  if (!server) {
    state.SkipWithError(server.failure().text.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pulled = run(pull(*server, env("SKIFF_BENCH_CONTAINER"), env("SKIFF_BENCH_PATH"), env("SKIFF_BENCH_OUT")));
    if (!pulled) {
      state.SkipWithError(pulled.failure().text.c_str());
      return;
    }
    bytes += *pulled;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_rss_kib"] = static_cast<double>(peakRssKiB());
}

void BM_Curl(benchmark::State& state) {
  const std::string url = "http://lxd/1.0/containers/" + env("SKIFF_BENCH_CONTAINER") + "/files?path=" +
                          boost::urls::encode(env("SKIFF_BENCH_PATH"), boost::urls::unreserved_chars);
  const std::string command = "curl -sf --unix-socket '" + socketPath() + "' -o '" + env("SKIFF_BENCH_OUT") +
                              ".curl' '" + url + "'";
  struct stat st{};
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  ::stat((env("SKIFF_BENCH_OUT") + ".curl").c_str(), &st);
  state.SetBytesProcessed(static_cast<int64_t>(st.st_size) * state.iterations());
}

// The driver interleaves repetitions of the two, so that both see the same machine.
BENCHMARK(BM_GetContainerFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
