#pragma once
// One generic request to the daemon and one parser of its JSON replies.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "lxd/api_path.hpp"
#include "lxd/transport.hpp"

namespace skiff::lxd {

// The daemon's reply envelope, a success ("sync" or "async").
struct Reply {
  boost::json::object envelope;
  boost::json::value metadata;
};

// The largest JSON reply we hold; listings of many containers stay far below it.
inline constexpr std::size_t kReplyLimit = 256 * 1024 * 1024;

// Sends one request with an optional JSON body and parses the reply; a reply of type
// "error" fails with its "error" text exactly. `target` is an ApiPath's.
boost::asio::awaitable<Result<Reply>> query(const Transport& transport, boost::beast::http::verb method,
                                            std::string target, boost::json::value body = nullptr,
                                            Seconds extraWait = Seconds{0});

// As query, for a GET of one resource: the daemon's 404 is an answer, not a failure, and
// gives none.
boost::asio::awaitable<Result<std::optional<Reply>>> queryIfFound(const Transport& transport, std::string target);

// Reads the rest of a body, failing when it exceeds `limit`.
boost::asio::awaitable<Result<std::string>> readBody(Exchange& exchange, std::size_t limit);

// Turns a complete response into a reply or the daemon's failure.
Result<Reply> parseReply(const boost::beast::http::response_header<>& header, const std::string& body,
                         const std::string& url);

// The failure a reply other than 200 to a request for raw bytes stands for: the daemon's own
// text where its body gives one, else `otherwise`.
boost::asio::awaitable<Failure> refusalOf(Exchange& exchange, std::string url, std::string otherwise);

}  // namespace skiff::lxd
