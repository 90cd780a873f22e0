#pragma once
// A fixed set of threads, under one name, that run one io_context until this goes: how the
// disk work and the seats get threads of their own. The name shows in /proc and in a tracer,
// so that where a kind of work runs can be seen from outside.

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace skiff::files {

class NamedThreads {
 public:
  NamedThreads(const char* name, std::size_t count) : work_(boost::asio::make_work_guard(ioc_)) {
    for (std::size_t i = 0; i < count; ++i)
      threads_.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name);
        ioc_.run();
      });
  }
  NamedThreads(const NamedThreads&) = delete;
  NamedThreads& operator=(const NamedThreads&) = delete;
  ~NamedThreads() {
    work_.reset();
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace skiff::files
