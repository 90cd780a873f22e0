#pragma once
// The threads that do the jobs' blocking disk work and their work proportional to a
// command's output, so that neither ever runs on the threads that answer requests. Every
// open, write, flush, close, link and unlink in the destination runs here: a stalled
// destination holds up these threads, never the service's.

#include <pthread.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "files/stream_seats.hpp"

namespace skiff::files {

// The service owns one and hands it down by reference; its threads end with it.
class DiskPool {
 public:
  // What the threads are called (as /proc and a tracer show them), so that where the disk
  // work runs can be seen from outside.
  static constexpr const char* threadName = "skiff-disk";

  // Two threads: enough to keep two pulls' writes going while the next chunks are read;
  // more would only fight over the disk.
  DiskPool() : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), threadName);
        ioc_.run();
      });
  }
  DiskPool(const DiskPool&) = delete;
  DiskPool& operator=(const DiskPool&) = delete;
  ~DiskPool() {
    work_.reset();
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  // The seats of the pulls' tar streams, which land files on their own threads.
  StreamSeats& streams() { return streams_; }

 private:
  StreamSeats streams_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `task` on the disk threads and completes through `token` (use_awaitable; 1.81's
// deferred cannot take the slot binding).
// The task never sees its caller's cancellation: Asio 1.81 hands a cancellation to a task
// on another executor from another thread, and a task that meets it before its first step
// throws it from its closing hop, past every handler, ending the process. Disk steps are
// short; a caller that was cancelled looks for it once the step is back.
template <class T, class Token>
auto onDisk(DiskPool& disk, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(disk.executor(), std::move(task),
                               boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                   std::forward<Token>(token)));
}

}  // namespace skiff::files
