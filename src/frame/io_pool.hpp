#pragma once
// The service's threads: one io_context per thread, each run by that thread alone.
//
// A shared io_context wakes a sleeping thread for nearly every completion; with one
// context per thread a connection's steps stay on the thread that accepted it for it, so
// no strand is needed and no wake-up crosses threads.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace skiff::frame {

class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first context: the registry, the jobs and the listener live here.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, for spreading connections.
  boost::asio::any_io_executor next();

  // Starts the other threads, then runs the first context on the calling thread. Never
  // returns: work guards keep every context busy for the life of the process.
  void startOthers();
  void runMain();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace skiff::frame
