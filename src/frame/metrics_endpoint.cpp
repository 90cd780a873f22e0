/*
 * Turns the job and HTTP counters into Prometheus text and answers scrapes with it on a listener
 * of its own. A request reaches handleMetricsRequest, which has renderMetrics build the whole body
 * in one string, each metric as its header lines followed by its samples. The counters are read
 * one after another, so the figures of one answer need not belong to the same instant. Opening the
 * port is a separate step: listenMetrics checks the address, then binds through the listener
 * helpers and hands any failure back as text.
 */
#include "frame/metrics_endpoint.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/host_port.hpp"
#include "base/http_api.hpp"
#include "base/wire_texts.hpp"
#include "frame/listener.hpp"

namespace skiff::frame {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 0.5 becomes "0.5", not "0.500000".
std::string number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels go in as they are, so the caller must have quoted the values. std::to_string would give a
// double six fixed decimals, so the seconds sum below goes through number() instead.
template <typename T>
void sample(std::string& out, std::string_view name, std::string_view labels, T value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

std::string stepLabel(std::size_t step) {
  return std::string("step=\"") + jobs::stepName(static_cast<jobs::Step>(step)) + "\"";
}

// Relaxed order keeps each value whole but promises nothing between two counters.
template <typename T>
T load(const std::atomic<T>& value) {
  return value.load(std::memory_order_relaxed);
}

}  // namespace

std::string renderMetrics(const jobs::JobMetrics& m, const HttpStatusCounts& http) {
  std::string out;
  out.reserve(8 * 1024);
  header(out, "skiff_jobs_accepted_total", "counter", wire::jobsAcceptedHelp);
  sample(out, "skiff_jobs_accepted_total", "", load(m.accepted));
  header(out, "skiff_jobs_finished_total", "counter", wire::jobsFinishedHelp);
  sample(out, "skiff_jobs_finished_total", "", load(m.finished));
  header(out, "skiff_jobs_failed_total", "counter", wire::jobsFailedHelp);
  // A step without failures still gets its sample, with value 0.
  for (std::size_t s = 0; s < jobs::stepCount; ++s)
    if (static_cast<jobs::Step>(s) != jobs::Step::stop)  // a failed stop does not fail a job
      sample(out, "skiff_jobs_failed_total", stepLabel(s), load(m.failed[s]));
  header(out, "skiff_jobs_running", "gauge", wire::jobsRunningHelp);
  sample(out, "skiff_jobs_running", "", load(m.running));
  header(out, "skiff_pulled_bytes_total", "counter", wire::pulledBytesHelp);
  sample(out, "skiff_pulled_bytes_total", "", load(m.pulledBytes));
  header(out, "skiff_pulled_files_total", "counter", wire::pulledFilesHelp);
  sample(out, "skiff_pulled_files_total", "", load(m.pulledFiles));

  header(out, "skiff_step_duration_seconds", "histogram", wire::stepDurationHelp);
  for (std::size_t s = 0; s < jobs::stepCount; ++s) {
    // One snapshot per step, so that its buckets, sum and count are all taken from the same copy.
    auto snap = m.stepDuration[s].snapshot();
    std::string step = stepLabel(s);
    for (std::size_t b = 0; b < jobs::DurationHistogram::bounds.size(); ++b)
      sample(out, "skiff_step_duration_seconds_bucket",
             step + ",le=\"" + number(jobs::DurationHistogram::bounds[b]) + "\"", snap.cumulative[b]);
    // The last cumulative entry serves as both the +Inf bucket and the count, which the format
    // requires to be equal.
    sample(out, "skiff_step_duration_seconds_bucket", step + ",le=\"+Inf\"", snap.cumulative.back());
    out.append("skiff_step_duration_seconds_sum{").append(step).append("} ").append(number(snap.sumSeconds)).append("\n");
    sample(out, "skiff_step_duration_seconds_count", step, snap.cumulative.back());
  }

  header(out, "skiff_http_requests_total", "counter", wire::httpRequestsHelp);
  // Both ends are included. A status not yet answered has no sample, unlike a step without
  // failures.
  for (int status = HttpStatusCounts::lowest; status <= HttpStatusCounts::highest; ++status)
    if (std::uint64_t n = http.at(status))
      sample(out, "skiff_http_requests_total", "status=\"" + std::to_string(status) + "\"", n);
  return out;
}

boost::asio::awaitable<void> handleMetricsRequest(const jobs::JobMetrics& jobs, const HttpStatusCounts& http,
                                                  ResponseWriter& w, const IncomingRequest& r) {
  if (r.path != api::metricsPath || (r.method != api::get && r.method != api::head)) {
    w.writeStatus(api::notServed);
    co_return;
  }
  w.setHeader(api::contentTypeHeader, api::metricsContentType);
  w.write(renderMetrics(jobs, http));
}

Result<tcp::acceptor> listenMetrics(asio::io_context& ioc, const std::string& address) {
  auto failed = [&address](std::string_view cause) { return fail(wire::metricsListenFailed(address, cause)); };
  // A bare IPv6 address has no port: it must be bracketed.
  std::optional<HostPort> split = splitHostAndPort(address);
  if (!split) return failed(wire::metricsAddressInvalid);
  const std::string& host = split->host;
  const std::string& port = split->port;
  // Unlike the main port, a decimal number only, and never 0 (a port chosen at random).
  unsigned value = 0;
  // from_chars takes no sign or leading space and stops at the first non-digit, so the end check
  // refuses "9100x"; "70000" parses but fails the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return failed(wire::metricsAddressInvalid);
  if (host.empty()) {
    // Every local address, as the main port listens.
    auto acceptor = listenTcp(ioc, "", port);
    // This failure text already carries the host and port, so the address is not added again.
    if (!acceptor) return fail(wire::metricsListenFailed(acceptor.failure().text));
    return acceptor;
  }

  boost::system::error_code error;
  tcp::resolver resolver(ioc);
  // The lookup blocks the calling thread until it ends.
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service | tcp::resolver::passive, error);
  if (error) return failed(error.message());
  // A name binds at its first address that binds; the last failure tells why none did.
  std::string cause = wire::noAddress;
  for (const auto& entry : endpoints) {
    // With everyAddress left false, each endpoint is tried exactly as resolved, without the IPv4
    // fallback.
    auto acceptor = bindListener(ioc, entry.endpoint());
    if (acceptor) return acceptor;
    cause = acceptor.failure().text;
  }
  return failed(cause);
}

}  // namespace skiff::frame
