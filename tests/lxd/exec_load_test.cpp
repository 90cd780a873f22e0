// Many commands at once on a multi-threaded io_context: none may hang, none may lose output.
// Their output is read while they run, from files that grow under the reader.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lab_server.hpp"

namespace skiff::lxd::test {
namespace {

using boost::asio::awaitable;

// 200 commands are shared out among 20 workers. The numbers 1 to 2000, one a line, make 18 + 270 +
// 3600 + 5005 = 8893 bytes of output for each command.
constexpr int kExecs = 200;
constexpr int kAtOnce = 20;
constexpr int kLines = 2000;

// State shared by the workers of one run, which hold it by plain pointer. It must outlive the
// io_context, whose destructor also destroys coroutines still suspended after a timeout, so the
// test declares it first. The server, container and expected output are set before the threads
// start and only read afterwards.
struct LoadRun {
  std::shared_ptr<Server> server;
  std::string container;
  std::string expectedOut;
  std::atomic<int> next{0};
  std::atomic<int> complete{0};
  std::atomic<int> workersLeft{kAtOnce};
  std::promise<void> allDone;
  std::mutex mutex;
  // Guarded by mutex while the threads run; the test reads it without the lock after joining them.
  std::vector<std::string> faults;

  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
};

awaitable<void> execWorker(LoadRun* load) {
  // The atomic increment gives each number to one worker. Every worker takes one number too many
  // before it stops, so next ends at 220 when none has thrown.
  for (int i; (i = load->next++) < kExecs;) {
    // The command's number goes to stderr, so output mixed up between two commands running at once
    // would be noticed.
    std::vector<std::string> command{"sh", "-c", "seq 1 " + std::to_string(kLines) + "; echo 'exec " + std::to_string(i) + "' >&2"};
    ExecOutcome outcome = co_await execAndRead(load->server, load->container, std::move(command));
    if (!outcome.finished) {
      load->fault("exec " + std::to_string(i) + ": " + outcome.finished.failure().text);
    } else if (outcome.out != load->expectedOut || outcome.err != "exec " + std::to_string(i) + "\n") {
      load->fault("exec " + std::to_string(i) + ": " + std::to_string(outcome.out.size()) + " bytes out, err \"" +
                  outcome.err + "\"");
    } else {
      ++load->complete;
    }
  }
}

// Runs on whichever thread ends the coroutine. The atomic decrement lets just one caller see zero,
// which matters because a second set_value would throw. A worker that threw is counted as well, so
// the test need not wait for its time limit.
void workerEnded(LoadRun* load, std::exception_ptr error) {
  if (error) load->fault("a worker threw");
  if (--load->workersLeft == 0) load->allDone.set_value();
}

TEST_P(OverBothTransports, TwoHundredExecsTwentyAtATimeAllCompleteWithWholeOutput) {
  skiff::test::ScratchContainer scratch("skiff-lc-load-");
  LoadRun load;
  load.server = server_;
  load.container = scratch.name();
  load.expectedOut = numberedLines(1, kLines);

  // Several threads on one io_context: the client must not share mutable state between calls.
  boost::asio::io_context ioc;
  // The workers are spawned before any thread calls run, which would return at once if it found no
  // work.
  for (int w = 0; w < kAtOnce; ++w)
    boost::asio::co_spawn(ioc, execWorker(&load), [&load](std::exception_ptr e) { workerEnded(&load, e); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });

  // Generous: the lab does all of this in a few seconds.
  const bool finished = load.allDone.get_future().wait_for(std::chrono::minutes(3)) == std::future_status::ready;
  // Stopping makes run return with work still pending; otherwise the joins below would block on
  // the hung commands.
  if (!finished) ioc.stop();
  for (auto& t : threads) t.join();

  // Checked only after the joins: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ASSERT_TRUE(finished) << "hung: " << kExecs - load.complete << " execs did not finish";
  EXPECT_EQ(load.complete, kExecs);
  for (const auto& f : load.faults) ADD_FAILURE() << f;
}

// The largest output the service takes, exactly at its bound on the host, read while the
// command writes it: many runs at once, each compared byte for byte.
constexpr int kLargeRuns = 10;
constexpr int kLargeAtOnce = 4;
// seq 1 8527496 writes exactly 64 MiB.
constexpr int kLargeLines = 8527496;
// The line count matches this bound: the numbers up to 999999 take 6,888,888 bytes, and the other
// 7,527,497 lines of 8 bytes take 60,219,976, together 67,108,864.
constexpr std::uint64_t kBound = std::uint64_t{64} << 20;

// Like LoadRun, but the expected output is held by pointer, which spares a second copy of 64 MiB;
// the string must outlive the workers.
struct LargeRun {
  std::shared_ptr<Server> server;
  std::string container;
  const std::string* expected = nullptr;
  std::atomic<int> next{0};
  std::atomic<int> complete{0};
  std::atomic<int> workersLeft{kLargeAtOnce};
  std::promise<void> allDone;
  std::mutex mutex;
  std::vector<std::string> faults;
};

awaitable<void> largeWorker(LargeRun* load) {
  for (int i; (i = load->next++) < kLargeRuns;) {
    std::vector<std::string> command{"seq", "1", std::to_string(kLargeLines)};
    ExecOutcome outcome = co_await execAndRead(load->server, load->container, std::move(command), kBound, kBound);
    // The order matters: the result is dereferenced only once it is known to hold a value. A
    // mismatch reports sizes alone, as the texts are far too long to print.
    std::string fault;
    if (!outcome.finished)
      fault = outcome.finished.failure().text;
    else if (outcome.finished->end != FollowedExec::End::finished)
      fault = "given up on at " + std::to_string(outcome.finished->outTotal) + " bytes";
    else if (outcome.out != *load->expected)
      fault = std::to_string(outcome.out.size()) + " bytes, not the " + std::to_string(load->expected->size()) + " written";
    if (fault.empty()) {
      ++load->complete;
    } else {
      std::lock_guard lock(load->mutex);
      load->faults.push_back("run " + std::to_string(i) + ": " + fault);
    }
  }
}

TEST_P(OverBothTransports, OutputExactlyAtTheBoundArrivesWholeManyTimesOver) {
  skiff::test::ScratchContainer scratch("skiff-lc-large-");
  const std::string expected = numberedLines(1, kLargeLines);
  // Keeps the line count and the bound in step; if one were changed alone, the runs would no
  // longer end exactly at the limit.
  ASSERT_EQ(expected.size(), kBound);
  LargeRun load;
  load.server = server_;
  load.container = scratch.name();
  load.expected = &expected;

  boost::asio::io_context ioc;
  for (int w = 0; w < kLargeAtOnce; ++w)
    boost::asio::co_spawn(ioc, largeWorker(&load), [&load](std::exception_ptr e) {
      if (e) {
        std::lock_guard lock(load.mutex);
        load.faults.push_back("a worker threw");
      }
      if (--load.workersLeft == 0) load.allDone.set_value();
    });
  std::vector<std::thread> threads;
  // Two threads serve four workers, since a worker suspended in co_await does not occupy a thread.
  for (int t = 0; t < 2; ++t) threads.emplace_back([&ioc] { ioc.run(); });

  const bool finished = load.allDone.get_future().wait_for(std::chrono::minutes(8)) == std::future_status::ready;
  if (!finished) ioc.stop();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(finished) << "hung: " << kLargeRuns - load.complete << " runs did not finish";
  EXPECT_EQ(load.complete, kLargeRuns);
  for (const auto& f : load.faults) ADD_FAILURE() << f;
  // Once all runs are over, none of the container's exec output may remain on the host. This is
  // checked while the scratch container still exists.
  EXPECT_TRUE(skiff::test::execOutputOnHost(scratch.name()).empty());
}

}  // namespace
}  // namespace skiff::lxd::test
