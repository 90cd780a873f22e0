#pragma once
// The threads that do the jobs' blocking disk work and their work proportional to a
// command's output, so that neither ever runs on the threads that answer requests.

#include <boost/asio/thread_pool.hpp>

namespace skiff::files {

// The service owns one and hands it down by reference; its threads end with it.
class DiskPool {
 public:
  // Two threads: enough to keep two pulls' writes going while the next chunks are read;
  // more would only fight over the disk.
  DiskPool() : pool_(2) {}
  DiskPool(const DiskPool&) = delete;
  DiskPool& operator=(const DiskPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace skiff::files
