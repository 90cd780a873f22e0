#pragma once
// A client connection's stream: Beast's TCP stream, whose rate-policy hooks (asked before
// each read or write, told after it what it moved) keep the connection's Progress. It
// never limits a rate.

#include <cstddef>
#include <limits>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>

#include "frame/progress.hpp"

namespace skiff::frame {

class ProgressPolicy {
 public:
  explicit ProgressPolicy(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {}

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  // Asked once as each read or write starts: it begins to wait on the network.
  std::size_t available_read_bytes() {
    progress_->waiting(Progress::Clock::now());
    return unlimited;
  }
  std::size_t available_write_bytes() {
    progress_->waiting(Progress::Clock::now());
    return unlimited;
  }
  void transfer_read_bytes(std::size_t n) { progress_->moved(n, Progress::Clock::now()); }
  void transfer_write_bytes(std::size_t n) { progress_->moved(n, Progress::Clock::now()); }
  void on_timer() {}

  // Shared: an operation that ends after the connection reports to it all the same.
  std::shared_ptr<Progress> progress_;
};

using ClientStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, ProgressPolicy>;

}  // namespace skiff::frame
