#pragma once
// The metrics listener (METRICS_ADDRESS): GET /metrics in the Prometheus text format, on a
// port of its own, so the main port's routes stay as they are. The main handler counts its
// answers here by status.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "frame/request.hpp"
#include "jobs/metrics.hpp"

namespace skiff::frame {

// Answers of the main handler by status code (100..599; anything else is not counted).
class HttpStatusCounts {
 public:
  static constexpr int lowest = 100, highest = 599;
  void count(int status);
  std::uint64_t at(int status) const;

 private:
  std::array<std::atomic<std::uint64_t>, highest - lowest + 1> counts_{};
};

// The process's one set, for the main listener.
HttpStatusCounts& httpStatusCounts();

// Every metric in the Prometheus text format (version 0.0.4).
std::string renderMetrics(const jobs::JobMetrics& jobs, const HttpStatusCounts& http);

// GET (and HEAD) /metrics: 200 and the metrics; anything else 404.
boost::asio::awaitable<void> handleMetricsRequest(ResponseWriter& w, const IncomingRequest& r);

// Listens on METRICS_ADDRESS: "host:port", "[v6]:port", or ":port" for every local address.
// A host may be a name, bound at its first address that binds. The failure's text says
// what was wrong with the address or the listener.
Result<boost::asio::ip::tcp::acceptor> listenMetrics(boost::asio::io_context& ioc, const std::string& address);

}  // namespace skiff::frame
