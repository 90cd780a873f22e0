/*
 * Runs coroutines that contend for `ContainerLocks` on an `io_context` and checks who was inside
 * when. Each coroutine awaits `lock(name)`, keeps the returned guard across timer waits and
 * records its entry and exit. The ordering and cancellation cases run the context on one thread,
 * so they share a plain `Trace`; the last case runs it on four and counts with atomics. Once
 * `run()` has drained the work, the lock table must be empty.
 */
#include "jobs/container_locks.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace skiff::jobs {
namespace {

namespace asio = boost::asio;

struct Trace {
  std::vector<std::string> events;
  int inside = 0;
  int mostInside = 0;
};

// Holds `name` for a few timer turns, recording when it entered and left.
asio::awaitable<void> holdFor(ContainerLocks& locks, std::string name, std::string who, Trace& trace) {
  // The guard lives until the coroutine ends, so "out" is recorded while the name is still held
  // and the next holder's "in" can only follow it.
  auto guard = co_await locks.lock(name);
  trace.events.push_back("in " + who);
  trace.mostInside = std::max(trace.mostInside, ++trace.inside);
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Suspending while inside lets the other coroutines run; without it each would finish in one go
  // and `mostInside` would be 1 even with no lock.
  for (int i = 0; i < 3; ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  --trace.inside;
  trace.events.push_back("out " + who);
}

TEST(ContainerLocks, OneNameIsHeldByOneJobAtATimeInArrivalOrder) {
  asio::io_context ioc;
  ContainerLocks locks;
  Trace trace;
  for (const char* who : {"1", "2", "3"}) asio::co_spawn(ioc, holdFor(locks, "c1", who, trace), asio::detached);
  ioc.run();
  EXPECT_EQ(trace.mostInside, 1);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"in 1", "out 1", "in 2", "out 2", "in 3", "out 3"}));
  EXPECT_EQ(locks.size(), 0u) << "a free name must leave the table";
}

TEST(ContainerLocks, DifferentNamesDoNotWaitForEachOther) {
  asio::io_context ioc;
  ContainerLocks locks;
  Trace trace;
  asio::co_spawn(ioc, holdFor(locks, "c1", "a", trace), asio::detached);
  asio::co_spawn(ioc, holdFor(locks, "c2", "b", trace), asio::detached);
  ioc.run();
  // "a" is suspended at its timer, still inside, when "b" enters under another name, so `inside`
  // reaches 2.
  EXPECT_EQ(trace.mostInside, 2);
  EXPECT_EQ(locks.size(), 0u);
}

// A job cut short while it waits for its turn leaves the queue: the lock passes over it.
TEST(ContainerLocks, ACancelledWaitLeavesTheQueue) {
  asio::io_context ioc;
  ContainerLocks locks;
  Trace trace;
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(ioc, holdFor(locks, "c1", "1", trace), asio::detached);
  asio::co_spawn(ioc, holdFor(locks, "c1", "2", trace),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(ioc, holdFor(locks, "c1", "3", trace), asio::detached);
  ioc.poll();  // all three have asked; "1" holds the name
  // Coroutines started with `co_spawn` react by default to terminal cancellation only. The wait of
  // "2" ends with an exception, which reaches the completion handler and sets `aborted`.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"in 1", "out 1", "in 3", "out 3"}));
  EXPECT_EQ(locks.size(), 0u);
}

TEST(ContainerLocks, ManyThreadsContendingNeverOverlap) {
  asio::io_context ioc;
  ContainerLocks locks;
  std::atomic<int> inside{0}, mostInside{0}, done{0};
  struct Job {
    static asio::awaitable<void> run(ContainerLocks& locks, std::atomic<int>& inside, std::atomic<int>& most,
                                     std::atomic<int>& done) {
      auto guard = co_await locks.lock("same");
      int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the maximum never goes down: with `now` 2 and `seen`
      // 1, if another thread stores 3 first, `seen` becomes 3 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    }
  };
  for (int i = 0; i < 200; ++i) asio::co_spawn(ioc, Job::run(locks, inside, mostInside, done), asio::detached);
  std::vector<std::thread> threads;
  // The jobs are spawned before the threads start, because `run()` returns at once when the
  // context has no work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace skiff::jobs
