#pragma once
// The threads that read the jobs' tar streams. A stream's parser pulls its bytes (libarchive
// reads by callback), so each stream holds one of these threads while it runs; there are few
// of them, and the daemon is never asked for more streams at once than there are seats (it
// has been seen to fall over under tens of concurrent exec streams). A pull that finds no seat
// free fetches its files the per-file way instead of waiting.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace skiff::files {

class StreamSeats {
 public:
  static constexpr const char* threadName = "skiff-stream";
  static constexpr std::size_t seats = 4;

  // A seat taken, given back when this goes.
  class Seat {
   public:
    explicit Seat(std::atomic<std::size_t>* taken) : taken_(taken) {}
    Seat(Seat&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}
    Seat& operator=(Seat&&) = delete;
    ~Seat() {
      if (taken_) taken_->fetch_sub(1);
    }

   private:
    std::atomic<std::size_t>* taken_;
  };

  StreamSeats() : work_(boost::asio::make_work_guard(ioc_)) {
    for (std::size_t i = 0; i < seats; ++i)
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), threadName);
        ioc_.run();
      });
  }
  StreamSeats(const StreamSeats&) = delete;
  StreamSeats& operator=(const StreamSeats&) = delete;
  ~StreamSeats() {
    work_.reset();
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A free seat, or none when every one is taken.
  std::optional<Seat> take() {
    std::size_t now = taken_.load();
    do {
      if (now >= seats) return std::nullopt;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    return Seat(&taken_);
  }

  boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace skiff::files
