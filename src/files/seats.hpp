#pragma once
// Threads for work that holds its thread while it runs (a blocking read of a stream or of a
// big body), one seat each. A pull that finds no seat free does the work the asynchronous way
// instead of waiting, so the seats bound the threads, never the jobs.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "files/named_threads.hpp"

namespace skiff::files {

class Seats {
 public:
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

  Seats(const char* threadName, std::size_t seats) : seats_(seats), threads_(threadName, seats) {}

  // A free seat, or none when every one is taken.
  std::optional<Seat> take() {
    std::size_t now = taken_.load();
    do {
      if (now >= seats_) return std::nullopt;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    return Seat(&taken_);
  }

  boost::asio::io_context::executor_type executor() { return threads_.executor(); }

 private:
  std::size_t seats_;
  NamedThreads threads_;
  std::atomic<std::size_t> taken_{0};
};

// Runs the blocking `work` on a seat's thread (the caller holds the seat) and completes on the
// caller's executor with what it returned. A cancellation of the caller calls `interrupt` on
// the caller's thread, which must make `work` return soon; the caller always waits for `work`
// to have returned, so whatever `work` uses may live in the caller's frame. (Not co_spawn: Asio
// 1.81 delivers a cancellation to a task on another executor from the wrong thread.)
template <class Work, class Interrupt>
boost::asio::awaitable<Result<void>> onSeat(Seats& seats, Work work, Interrupt interrupt) {
  namespace asio = boost::asio;
  auto initiate = [&seats](auto handler, Work work, Interrupt interrupt) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([interrupt](asio::cancellation_type) mutable { interrupt(); });
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(seats.executor(), [handler = std::move(handler), work = std::move(work),
                                  guard = std::move(guard)]() mutable {
      Result<void> result = work();
      auto back = guard.get_executor();
      asio::post(back, [handler = std::move(handler), result = std::move(result),
                        guard = std::move(guard)]() mutable {
        // Cleared on the caller's thread, where a cancellation is emitted: none reaches
        // `interrupt` once the work is over.
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      initiate, asio::use_awaitable, std::move(work), std::move(interrupt));
}

}  // namespace skiff::files
