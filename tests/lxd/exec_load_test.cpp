// Many commands at once on a multi-threaded io_context: none may hang, none may lose output.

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

constexpr int kExecs = 200;
constexpr int kAtOnce = 20;
constexpr int kLines = 2000;

struct LoadRun {
  std::shared_ptr<Server> server;
  std::string container;
  std::string expectedOut;
  std::atomic<int> next{0};
  std::atomic<int> complete{0};
  std::atomic<int> workersLeft{kAtOnce};
  std::promise<void> allDone;
  std::mutex mutex;
  std::vector<std::string> faults;

  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
};

awaitable<void> execWorker(LoadRun* load) {
  for (int i; (i = load->next++) < kExecs;) {
    std::vector<std::string> command{"sh", "-c", "seq 1 " + std::to_string(kLines) + "; echo 'exec " + std::to_string(i) + "' >&2"};
    ExecOutcome outcome = co_await execAndRead(load->server, load->container, std::move(command));
    if (!outcome.finished) {
      load->fault("exec " + std::to_string(i) + ": " + outcome.finished.failure().text);
    } else if (!outcome.read) {
      load->fault("exec " + std::to_string(i) + " output: " + outcome.read.failure().text);
    } else if (outcome.out != load->expectedOut || outcome.err != "exec " + std::to_string(i) + "\n") {
      load->fault("exec " + std::to_string(i) + ": " + std::to_string(outcome.out.size()) + " bytes out, err \"" +
                  outcome.err + "\"");
    } else {
      ++load->complete;
    }
  }
}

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
  for (int w = 0; w < kAtOnce; ++w)
    boost::asio::co_spawn(ioc, execWorker(&load), [&load](std::exception_ptr e) { workerEnded(&load, e); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });

  // Generous: the lab does all of this in a few seconds.
  const bool finished = load.allDone.get_future().wait_for(std::chrono::minutes(3)) == std::future_status::ready;
  if (!finished) ioc.stop();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(finished) << "hung: " << kExecs - load.complete << " execs did not finish";
  EXPECT_EQ(load.complete, kExecs);
  for (const auto& f : load.faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace skiff::lxd::test
