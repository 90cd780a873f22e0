#pragma once
// The threads that do the jobs' blocking disk work and their work proportional to a
// command's output, so that neither ever runs on the threads that answer requests, and the
// seats of the work that holds a thread whole (a tar stream, a big body). Every open, write,
// flush, close, link and unlink in the destination runs on one of these: a stalled
// destination holds up these threads, never the service's.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "files/named_threads.hpp"
#include "files/seats.hpp"

namespace skiff::files {

// The service owns one and hands it down by reference; its threads end with it.
class DiskPool {
 public:
  static constexpr const char* threadName = "skiff-disk";
  // The threads that read the jobs' tar streams. A stream's parser pulls its bytes (libarchive
  // reads by callback), so each stream holds its thread while it runs. The daemon is never
  // asked for more streams at once than there are seats: it has been seen to fall over under
  // tens of concurrent exec streams.
  static constexpr const char* streamThreadName = "skiff-stream";
  static constexpr std::size_t streamSeats = 4;
  // The threads that copy big files' bodies with blocking reads, paced to the daemon's writes
  // (far fewer wake-ups per byte than the reactor's), and write them out themselves.
  static constexpr const char* bodyThreadName = "skiff-body";
  static constexpr std::size_t bodySeats = 4;

  // Two disk threads: enough to keep two pulls' writes going while the next chunks are read;
  // more would only fight over the disk.
  DiskPool() : threads_(threadName, 2), streams_(streamThreadName, streamSeats), bodies_(bodyThreadName, bodySeats) {}
  DiskPool(const DiskPool&) = delete;
  DiskPool& operator=(const DiskPool&) = delete;

  boost::asio::io_context::executor_type executor() { return threads_.executor(); }
  Seats& streams() { return streams_; }
  Seats& bodies() { return bodies_; }

 private:
  NamedThreads threads_;
  Seats streams_;
  Seats bodies_;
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
