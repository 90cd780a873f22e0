/*
 * Makes one HTTP exchange as a coroutine: resolve, connect, write, read, close. Each network step
 * reports its error as a value, and the first error ends the exchange with a Failure that names
 * the service; an HTTP error status is still an Answer. callService runs the same coroutine to its
 * end for callers that can block.
 */
#include "cli/service_call.hpp"
#include "base/gcc_false_positives.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/http_api.hpp"
#include "base/run_blocking.hpp"
#include "cli/texts.hpp"

namespace skiff::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Makes an awaited operation return its error code beside its result instead of throwing.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

Failure unreachable(const ServiceUrl& service, const boost::system::error_code& ec) {
  // A timeout reads better in the user's words than as "The socket was closed due to a timeout".
  std::string reason = ec == beast::error::timeout ? texts::noAnswerInTime : ec.message();
  return fail(texts::unreachable(service.text, reason));
}

}  // namespace

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
asio::awaitable<Result<Answer>> askService(ServiceUrl service, Call call, std::chrono::seconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(service.host, service.port, asTuple);
  if (resolveError) co_return unreachable(service, resolveError);

  beast::tcp_stream stream(executor);
  // One bound for the whole connect, however many endpoints are tried.
  stream.expires_after(timeout);
  auto [connectError, connected] = co_await stream.async_connect(endpoints, asTuple);
  if (connectError) co_return unreachable(service, connectError);

  // 11 is Beast's form of HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(call.method), service.basePath + call.path, 11};
  req.set(http::field::host, service.host + ":" + service.port);
  req.set(http::field::user_agent, std::string(api::userAgentPrefix) + SKIFF_VERSION);
  if (call.requestId) req.set(api::requestIdHeader, *call.requestId);
  if (call.accept) req.set(api::acceptHeader, call.accept);
  if (!call.body.empty()) {
    req.set(http::field::content_type, api::jobContentType);
    req.body() = std::move(call.body);
  }
  // Sets the length headers from the body, so it must come after the body is filled in.
  req.prepare_payload();

  // Starts the clock afresh after connecting. It is not reset before the read: with a timeout of
  // 30 s, a write that takes 10 s leaves 20 s for the answer.
  stream.expires_after(timeout);
  auto [writeError, written] = co_await http::async_write(stream, req, asTuple);
  if (writeError) co_return unreachable(service, writeError);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [readError, read] = co_await http::async_read(stream, buffer, res, asTuple);
  if (readError) co_return unreachable(service, readError);

  // The answer is already complete here, so an error on closing, such as a peer that closed first,
  // must not turn it into a failure.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  Answer answer;
  answer.status = static_cast<int>(res.result_int());
  // Beast gives an empty string for an absent header, so requestId is then empty.
  answer.requestId = std::string(res[api::requestIdHeader]);
  answer.body = std::move(res.body());
  co_return answer;
}
SKIFF_GCC_WARNING_ON

Result<Answer> callService(const ServiceUrl& service, const Call& call, std::chrono::seconds timeout) {
  return runBlocking(askService(service, call, timeout));
}

}  // namespace skiff::cli
