#include "lxd/query.hpp"
#include "base/wire_texts.hpp"

#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;

awaitable<Result<std::string>> readBody(Exchange& exchange, std::size_t limit) {
  std::string body;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto n = co_await exchange.readSome(boost::asio::buffer(chunk));
    if (!n) co_return n.failure();
    // The chunk is never empty, so a count of zero can only mean the end of the body; a broken
    // body arrives as a failure instead.
    if (*n == 0) co_return body;
    // Checked before the append, so the text never grows past the limit. With a limit of 100 and
    // 90 bytes held, a piece of 10 is kept and one of 11 fails.
    if (body.size() + *n > limit) co_return fail(wire::replyTooLarge(limit));
    body.append(chunk.data(), *n);
  }
}

Result<Reply> parseReply(const http::response_header<>& header, const std::string& body, const std::string& url) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  const json::object* envelope = ec ? nullptr : parsed.if_object();
  const unsigned status = header.result_int();
  std::string statusLine = wire::statusLine(status, header.reason());

  if (!envelope) {
    if (status < 200 || status >= 300) return fail(wire::failedToFetch(url, statusLine));
    return fail(wire::unparsableReply(url, ec ? ec.message() : wire::notAJsonObject));
  }
  const json::value* type = envelope->if_contains("type");
  if (type && type->is_string() && type->get_string() == "error") {
    const json::value* error = envelope->if_contains("error");
    if (error && error->is_string()) return fail(std::string(error->get_string()));
    return fail(wire::failedToFetch(url, statusLine));
  }
  if (status < 200 || status >= 300) return fail(wire::failedToFetch(url, statusLine));
  if (!type || !type->is_string() || (type->get_string() != "sync" && type->get_string() != "async"))
    return fail(wire::unknownReplyType(url));

  Reply reply;
  if (const json::value* metadata = envelope->if_contains("metadata")) reply.metadata = *metadata;
  reply.envelope = std::move(*parsed.if_object());
  return reply;
}

awaitable<Failure> refusalOf(Exchange& exchange, std::string url, std::string otherwise) {
  // An error envelope is small; anything bigger is no envelope.
  auto body = co_await readBody(exchange, 1024 * 1024);
  if (!body) co_return body.failure();
  auto reply = parseReply(exchange.header(), *body, url);
  if (!reply) co_return reply.failure();
  co_return Failure{std::move(otherwise)};
}

namespace {

// One request whose body has been read whole; the exchange keeps its header.
struct Answer {
  std::unique_ptr<Exchange> exchange;
  std::string body;
};

awaitable<Result<Answer>> exchangeWhole(const Transport& transport, http::verb method, const std::string& target,
                                        json::value body, Seconds extraWait) {
  // A null value stands for no body at all; serialized, it would be sent as the text "null".
  std::string text = body.is_null() ? std::string() : json::serialize(body);
  std::string sent = target;
  auto exchange = co_await transport.send(method, std::move(sent), std::move(text), extraWait);
  if (!exchange) co_return exchange.failure();
  auto received = co_await readBody(**exchange, kReplyLimit);
  // readBody does not know which request it serves, so the URL is added to its failure here.
  if (!received) co_return fail(wire::withCause(transport.url(target), received.failure().text));
  co_return Answer{std::move(*exchange), std::move(*received)};
}

}  // namespace

awaitable<Result<Reply>> query(const Transport& transport, http::verb method, std::string target,
                               json::value body, Seconds extraWait) {
  auto answer = co_await exchangeWhole(transport, method, target, std::move(body), extraWait);
  if (!answer) co_return answer.failure();
  co_return parseReply(answer->exchange->header(), answer->body, transport.url(target));
}

awaitable<Result<std::optional<Reply>>> queryIfFound(const Transport& transport, std::string target) {
  auto answer = co_await exchangeWhole(transport, http::verb::get, target, nullptr, Seconds{0});
  if (!answer) co_return answer.failure();
  // The daemon answers a name it does not know with 404 and an error envelope.
  if (answer->exchange->header().result() == http::status::not_found) co_return std::optional<Reply>();
  auto reply = parseReply(answer->exchange->header(), answer->body, transport.url(target));
  if (!reply) co_return reply.failure();
  co_return std::optional<Reply>(std::move(*reply));
}

}  // namespace skiff::lxd
