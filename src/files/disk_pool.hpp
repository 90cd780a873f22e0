#pragma once
// The threads that do the jobs' blocking disk work and their work proportional to a
// command's output, so that neither ever runs on the threads that answer requests.

#include <boost/asio/thread_pool.hpp>

namespace skiff::files {

// Two threads: enough to keep two pulls' writes going while the next chunks are read;
// more would only fight over the disk.
inline boost::asio::thread_pool& diskPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace skiff::files
