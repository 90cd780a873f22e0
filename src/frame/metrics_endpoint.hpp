#pragma once
// The metrics listener (METRICS_ADDRESS): GET /metrics in the Prometheus text format, on a
// port of its own, so the main port's routes stay as they are.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "frame/request.hpp"
#include "frame/status_counts.hpp"
#include "jobs/metrics.hpp"

namespace skiff::frame {

// Every metric in the Prometheus text format (version 0.0.4).
std::string renderMetrics(const jobs::JobMetrics& jobs, const HttpStatusCounts& http);

// GET (and HEAD) /metrics: 200 and the metrics; anything else 404. The counts live as long
// as the process.
boost::asio::awaitable<void> handleMetricsRequest(const jobs::JobMetrics& jobs, const HttpStatusCounts& http,
                                                  ResponseWriter& w, const IncomingRequest& r);

// Listens on METRICS_ADDRESS: "host:port", "[v6]:port", or ":port" for every local address.
// A host may be a name, bound at its first address that binds. The failure's text says
// what was wrong with the address or the listener.
Result<boost::asio::ip::tcp::acceptor> listenMetrics(boost::asio::io_context& ioc, const std::string& address);

}  // namespace skiff::frame
