#pragma once
// One HTTP exchange in the two forms it takes: Beast's messages on the connection, and the
// handler's IncomingRequest and ResponseWriter.

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "frame/request.hpp"

namespace skiff::frame {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The Date header's value, formatted at most once a second per thread.
const std::string& httpDate();

// An answer without a body.
Response bare(boost::beast::http::status status, unsigned version, bool keepAlive);

// The request as the handler sees it, its body moved out of `req`; `path` is the router's.
IncomingRequest incoming(HttpRequest& req, std::string path, const std::string& peer);

// The handler's answer to `req`, its body moved out of `w`; a HEAD answer has the length
// its body would have and no body.
Response fromWriter(ResponseWriter& w, const HttpRequest& req, bool keepAlive);

}  // namespace skiff::frame
