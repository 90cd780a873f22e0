#pragma once
// The record of one HTTP exchange, as the handler and the job submission see it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "logging/entry.hpp"

namespace skiff::frame {

// The response side: collected here, written by the server once the handler returns.
struct ResponseWriter {
  int status = 0;  // 0 until written; the server sends 200 then
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection ends after this answer ("Connection: close"), whatever the client asked.
  bool closeConnection = false;
  // No answer at all: the client has gone, and the connection ends.
  bool unanswered = false;
  // When set: told once whether the answer was written whole to the connection (false when
  // it was not: unanswered, a failed write, the connection closed first).
  std::function<void(bool written)> delivered;

  void setHeader(std::string name, std::string value) {
    for (auto& h : headers)
      if (h.first == name) {
        h.second = std::move(value);
        return;
      }
    headers.emplace_back(std::move(name), std::move(value));
  }
  void writeStatus(int code) {
    if (status == 0) status = code;
  }
  void write(std::string_view bytes) {
    writeStatus(200);
    body.append(bytes);
  }
};

// The request side, with its body already read by the server (up to the body bound).
struct IncomingRequest {
  std::string method;  // exactly as received
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer;  // host:port
  std::string body;
  std::optional<Failure> bodyError;  // reading the body failed (or passed the bound)
  // Whether the client has already closed its side of the connection (asked when it
  // matters: an answer then reaches nobody). Unset: it is there.
  std::function<bool()> clientGone;
  // Whether the server has stopped waiting for the handler and answered for it (503, with
  // the daemon or the store stalled): nothing is to come of the request any more, a job
  // least of all. Unset: never.
  std::function<bool()> abandoned;

  // The first value of a header; the name matches regardless of case.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server hands each request to (frame/http_server): it answers into the writer,
// which the server then sends.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const IncomingRequest&)>;

struct Request {
  std::string ID;
  ResponseWriter& w;
  const IncomingRequest& r;
  logging::Entry log;
};

}  // namespace skiff::frame
