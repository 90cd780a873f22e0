/*
 * Speaks HTTP/1.1 over a blocking loopback socket and turns each answer into a plain Reply. A
 * connection is made on construction, then carries sends and reads in turn; bytes received past
 * one response stay in buffer_ for the next read. httpRequest wraps a single exchange and reports
 * a failure as status 0 instead of an exception.
 */
#include "http_client.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace skiff::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string Reply::header(std::string_view name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : std::string(found->value());
}

HttpConnection::HttpConnection(unsigned short port) {
  socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void HttpConnection::send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

void HttpConnection::send(const std::string& method, const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  // set() replaces a field of the same name, so a caller's "Host" overrides the default above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(socket_, request);
}

Reply HttpConnection::read(bool head) {
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would wait for bytes that never come.
  parser.skip(head);
  parser.body_limit(std::uint64_t{1} << 26);  // the service's answers stay well below
  http::read(socket_, buffer_, parser);
  auto message = parser.release();
  Reply reply;
  reply.status = static_cast<int>(message.result_int());
  reply.keepAlive = message.keep_alive();
  reply.body = std::move(message.body());
  reply.headers = std::move(static_cast<http::fields&>(message));
  return reply;
}

bool HttpConnection::closedByPeer() {
  // Bytes left over from an earlier read count as data still to be consumed, so the connection is
  // not reported as closed.
  if (buffer_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  // Blocks until the server sends or closes. A byte that arrives is consumed and gives false.
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

Reply httpRequest(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers) {
  try {
    HttpConnection connection(port);
    connection.send(method, target, body, headers);
    return connection.read(method == "HEAD");
  } catch (const std::exception&) {
    return Reply{};
  }
}

}  // namespace skiff::test
