#pragma once
// The threads that do the jobs' blocking disk work and their work proportional to a
// command's output, so that neither ever runs on the threads that answer requests.

#include <boost/asio/thread_pool.hpp>

namespace skiff::jobs {

// Two threads: enough to keep two pulls' writes going while the next chunks are read;
// more would only fight over the disk. The service owns one, for the life of the process.
class DiskPool : public boost::asio::thread_pool {
 public:
  DiskPool() : boost::asio::thread_pool(2) {}
};

}  // namespace skiff::jobs
