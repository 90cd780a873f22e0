#pragma once
// The bounds the HTTP server holds its clients to: what the accept loop is set up with and
// every connection reads (frame/http_server, frame/session).

#include <chrono>
#include <cstddef>

namespace skiff::frame {

// Bodies above this reach the handler with IncomingRequest::bodyError set, and the
// connection closes after the answer.
constexpr std::size_t maxBodyBytes = 1 << 20;

// What a client may hold: clients that connect and then send or read slowly, or not at
// all, are closed at these limits, so that they cannot keep real ones out.
struct ServerLimits {
  std::size_t maxConnections = 1024;  // open client connections at once
  // From the first byte of a request to the end of its header.
  std::chrono::seconds header{10};
  // From the end of the header to the end of the body.
  std::chrono::seconds body{60};
  // Waiting for a request: after connecting (nothing sent yet) and between keep-alive requests.
  std::chrono::seconds idle{60};
  // Sending one answer.
  std::chrono::seconds write{60};
};

}  // namespace skiff::frame
