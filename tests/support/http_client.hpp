#pragma once
// A plain HTTP/1.1 client for the tests, over loopback.

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>

namespace skiff::test {

// One answer as it was read.
struct Reply {
  int status = 0;  // 0 when no answer came
  boost::beast::http::fields headers;
  std::string body;
  bool keepAlive = false;

  // The header's value, empty when there is none.
  std::string header(std::string_view name) const;
  std::string requestId() const { return header("Request-Id"); }
};

// One connection that can carry several requests. Requests may be written as raw bytes, so
// that any shape can be sent, or built from their parts.
class HttpConnection {
 public:
  // Throws when nobody listens on the port.
  explicit HttpConnection(unsigned short port);

  void send(const std::string& raw);
  void send(const std::string& method, const std::string& target, const std::string& body = "",
            const std::map<std::string, std::string>& headers = {});
  // Reads one response; `head` when it answers a HEAD (no body follows). Throws when the
  // connection breaks first.
  Reply read(bool head = false);
  Reply exchange(const std::string& raw, bool head = false) {
    send(raw);
    return read(head);
  }
  // True when the server has closed the connection (after what was read).
  bool closedByPeer();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own; status 0 when it could not be made or no answer came.
Reply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::map<std::string, std::string>& headers = {});

}  // namespace skiff::test
