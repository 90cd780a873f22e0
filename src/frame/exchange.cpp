/*
 * Turns a parsed request into the handler's form and the handler's result back into a message,
 * moving bodies instead of copying them. Both kinds of answer take their Date from a per-thread
 * cache.
 */
#include "frame/exchange.hpp"

#include <ctime>
#include <iterator>

namespace skiff::frame {

namespace http = boost::beast::http;

const std::string& httpDate() {
  // One cache per thread needs no lock; the returned reference sees new text once a later call on
  // that thread falls in another second.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

Response bare(http::status status, unsigned version, bool keepAlive) {
  Response res{status, version};
  res.set(http::field::date, httpDate());
  res.content_length(0);
  res.keep_alive(keepAlive);
  return res;
}

IncomingRequest incoming(HttpRequest& req, std::string path, const std::string& peer) {
  IncomingRequest in;
  in.method = std::string(req.method_string());
  in.path = std::move(path);
  in.headers.reserve(std::distance(req.begin(), req.end()));
  for (auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  in.peer = peer;
  in.body = std::move(req.body());
  return in;
}

Response fromWriter(ResponseWriter& w, const HttpRequest& req, bool keepAlive) {
  Response res{static_cast<http::status>(w.status == 0 ? 200 : w.status), req.version()};
  res.set(http::field::date, httpDate());
  // insert, unlike set, keeps repeated names, so two Set-Cookie headers both go out.
  for (auto& [name, value] : w.headers) res.insert(name, value);
  // Taken before the body is cleared or moved, as either would lose the length.
  std::size_t length = w.body.size();
  if (req.method() == http::verb::head) {
    w.body.clear();  // HEAD: the length the body would have, and no body
  }
  res.body() = std::move(w.body);
  // Set after the handler's headers, so it replaces a Content-Length among them.
  res.content_length(length);
  res.keep_alive(keepAlive);
  return res;
}

}  // namespace skiff::frame
