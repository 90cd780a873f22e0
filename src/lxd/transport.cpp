#include "lxd/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "base/host_port.hpp"
#include "lxd/dial.hpp"
#include "lxd/paced_body.hpp"
#include "lxd/proxy.hpp"
#include "base/wire_texts.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <cstdint>
#include <optional>

namespace skiff::lxd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

using Request = http::request<http::string_body>;

template <class Stream>
class StreamExchange final : public Exchange {
 public:
  StreamExchange(std::unique_ptr<Stream> stream, Seconds idleLimit)
      : stream_(std::move(stream)), idleLimit_(idleLimit) {
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(boost::none);  // bodies are streamed; whoever collects one bounds it
    // Beast reads at most the buffer's free room per call (512 bytes when left to grow by
    // itself): give it room for big reads.
    buffer_.reserve(kReadSize);
  }

  // Writes the request and reads the response header.
  awaitable<boost::system::error_code> start(const Request& request) {
    beast::get_lowest_layer(*stream_).expires_after(idleLimit_);
    auto [wec, written] = co_await http::async_write(*stream_, request, tuple);
    if (wec) co_return wec;
    beast::get_lowest_layer(*stream_).expires_after(idleLimit_);
    auto [rec, read] = co_await http::async_read_header(*stream_, buffer_, parser_, tuple);
    // (A reply that has no body whatever its header says, such as 204 or 304, is done already.)
    if (!rec && !parser_.is_done() && !parser_.chunked() && parser_.content_length())
      rawLeft_ = *parser_.content_length();
    co_return rec;
  }

  const http::response_header<>& header() const override { return parser_.get().base(); }

  // The idle limit for the next read of a body. Set again only once a second has passed since
  // it last was: a big body is read in tens of thousands of pieces, and each setting is a
  // system call. The limit then lies between idleLimit_ and a second more.
  void armIdleLimit() {
    auto now = std::chrono::steady_clock::now();
    if (now - armedAt_ < std::chrono::seconds(1)) return;
    beast::get_lowest_layer(*stream_).expires_after(idleLimit_);
    armedAt_ = now;
  }

  // A body of known length (files, recorded output) goes straight from the socket into the
  // caller's buffer: no copy through the parser, and reads as big as the caller allows.
  awaitable<Result<std::size_t>> readRaw(asio::mutable_buffer into) {
    if (*rawLeft_ == 0) {
      stream_.reset();
      co_return std::size_t{0};
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *rawLeft_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      // What arrived together with the header.
      got = asio::buffer_copy(asio::buffer(into.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      armIdleLimit();
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(into.data(), want), tuple);
      if (ec) {
        failure_ = wire::bodyReadFailed(ec == asio::error::eof ? std::string(wire::closedEarly) : ec.message());
        stream_.reset();
        co_return fail(*failure_);
      }
      got = n;
      // What has arrived meanwhile is taken at once, without another round through the
      // reactor: the daemon writes a file in small pieces, and a round per piece cost most of
      // the CPU of a big pull. (A TLS record is only whole through the async path.)
      if constexpr (std::is_same_v<Stream, UnixStream>) {
        auto& socket = stream_->socket();
        boost::system::error_code more;
        if (!socket.non_blocking()) socket.non_blocking(true, more);
        while (!more && got < want) {
          std::size_t extra = socket.read_some(asio::buffer(static_cast<char*>(into.data()) + got, want - got), more);
          got += extra;
        }
        // A would-block ends the gathering; an end or a failure shows at the next read.
      }
    }
    *rawLeft_ -= got;
    if (*rawLeft_ == 0) stream_.reset();
    co_return got;
  }

  std::optional<std::uint64_t> pacedLength() const override {
    if constexpr (std::is_same_v<Stream, UnixStream>) {
      if (paced_) return paced_->left();
      if (!stream_ || failure_ || !rawLeft_ || *rawLeft_ != *parser_.content_length()) return std::nullopt;
      return rawLeft_;
    } else {
      return std::nullopt;
    }
  }

  PacedBody* paced() override {
    if constexpr (std::is_same_v<Stream, UnixStream>) {
      if (paced_) return &*paced_;
      if (!pacedLength()) return nullptr;
      // Out of the reactor: a socket it still watched would wake this thread for every piece
      // the daemon writes, though nobody here waits on it.
      stream_->expires_never();
      boost::system::error_code released;
      int fd = stream_->socket().release(released);
      if (released) return nullptr;
      std::string arrived(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      paced_.emplace(fd, *rawLeft_, std::move(arrived), idleLimit_);
      rawLeft_.reset();
      failure_ = wire::bodyReadFailed(wire::bodyReadElsewhere);
      return &*paced_;
    } else {
      return nullptr;
    }
  }

  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer into) override {
    if (failure_) co_return fail(*failure_);  // a broken body never looks like an ended one
    if (!rawLeft_ && parser_.is_done()) {
      stream_.reset();  // the body has ended: give the connection back at once
      co_return std::size_t{0};
    }
    if (into.size() == 0) co_return std::size_t{0};
    if (rawLeft_) co_return co_await readRaw(into);
    auto& body = parser_.get().body();
    body.data = into.data();
    body.size = into.size();
    for (;;) {
      beast::get_lowest_layer(*stream_).expires_after(idleLimit_);
      auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, parser_, tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failure_ = wire::bodyReadFailed(ec.message());
        stream_.reset();
        co_return fail(*failure_);
      }
      std::size_t got = into.size() - body.size;
      if (got > 0 || parser_.is_done()) {
        body.data = nullptr;
        if (parser_.is_done()) stream_.reset();
        co_return got;
      }
    }
  }

 private:
  std::unique_ptr<Stream> stream_;
  Seconds idleLimit_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  std::optional<std::string> failure_;
  std::optional<std::uint64_t> rawLeft_;  // body bytes still to come, when the length is known
  std::chrono::steady_clock::time_point armedAt_{};  // when the idle limit was last set
  std::optional<PacedBody> paced_;  // once taken, the body's only reader
};

template <class Stream>
awaitable<Result<std::unique_ptr<Exchange>>> exchangeOn(Result<std::unique_ptr<Stream>> opened,
                                                        const Request& request, Seconds idleLimit) {
  if (!opened) co_return opened.failure();
  auto exchange = std::make_unique<StreamExchange<Stream>>(std::move(*opened), idleLimit);
  if (auto ec = co_await exchange->start(request)) co_return fail(ec.message());
  co_return std::unique_ptr<Exchange>(std::move(exchange));
}

// Sends the request on whichever connection dial::openThen opened.
struct StartExchange {
  const Request& request;
  Seconds idleLimit;
  template <class Stream>
  awaitable<Result<std::unique_ptr<Exchange>>> operator()(Result<std::unique_ptr<Stream>> opened) const {
    return exchangeOn(std::move(opened), request, idleLimit);
  }
};

}  // namespace

namespace dial {

awaitable<Result<std::unique_ptr<UnixStream>>> openUnix(std::string path) {
  auto stream = std::make_unique<UnixStream>(co_await asio::this_coro::executor);
  stream->expires_after(kConnectLimit);
  auto [ec] = co_await stream->async_connect(asio::local::stream_protocol::endpoint(path), tuple);
  if (ec) co_return fail(wire::dialUnixFailed(path, ec.message()));
  co_return stream;
}

// Tries every address of host in turn, each for at most kConnectLimit.
namespace {
awaitable<Result<std::unique_ptr<beast::tcp_stream>>> openTcp(std::string host, std::string port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string hostPort = joinHostPort(host, port);
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple);
  if (rec) co_return fail(wire::lookupFailed(host, rec.message(), hostPort));
  for (const auto& entry : endpoints) {
    auto stream = std::make_unique<beast::tcp_stream>(executor);
    stream->expires_after(kConnectLimit);
    auto [ec] = co_await stream->async_connect(entry.endpoint(), tuple);
    if (!ec) {
      stream->expires_never();
      co_return stream;
    }
  }
  co_return fail(wire::unableToConnect(hostPort));
}

}  // namespace

awaitable<Result<std::unique_ptr<TlsStream>>> openTls(ConnectionArgs args, TlsContext tls) {
  Result<std::unique_ptr<beast::tcp_stream>> tcp = fail("");
  if (args.proxy.empty()) {
    tcp = co_await openTcp(args.httpsHost, args.httpsPort);
  } else {
    auto [proxyHost, proxyPort] = proxyEndpoint(args.proxy);
    tcp = co_await openTcp(proxyHost, proxyPort);
    if (tcp) {
      std::string target = joinHostPort(args.httpsHost, args.httpsPort);
      auto tunnel = co_await openTunnel(**tcp, std::move(target), args.userAgent, Seconds{args.idleLimitSeconds});
      if (!tunnel) co_return tunnel.failure();
    }
  }
  if (!tcp) co_return tcp.failure();

  auto stream = std::make_unique<TlsStream>(std::move(**tcp), *tls.context);
  boost::system::error_code notAnAddress;
  asio::ip::make_address(tls.serverName, notAnAddress);
  if (notAnAddress) {
    // SNI carries host names only, never IP literals.
    if (SSL_set_tlsext_host_name(stream->native_handle(), tls.serverName.c_str()) != 1)
      co_return fail(wire::serverNameNotSet);
  }
  stream->set_verify_mode(asio::ssl::verify_peer);
  stream->set_verify_callback(asio::ssl::host_name_verification(tls.serverName));
  beast::get_lowest_layer(*stream).expires_after(Seconds{args.idleLimitSeconds});
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, tuple);
  if (ec) co_return fail(wire::handshakeFailed(ec.message()));
  co_return stream;
}

}  // namespace dial

Result<std::shared_ptr<const Transport>> Transport::make(ConnectionArgs args) {
  std::shared_ptr<Transport> transport(new Transport(std::move(args)));
  if (transport->args_.unixSocket.empty()) {
    auto tls = makeTlsContext(transport->args_.tls, transport->args_.httpsHost);
    if (!tls) return tls.failure();
    transport->tls_ = std::move(*tls);
  }
  return std::shared_ptr<const Transport>(std::move(transport));
}

std::string Transport::methodWord(http::verb method) {
  std::string word(http::to_string(method));
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(word[i]));
  return word;
}

std::string Transport::host() const {
  return args_.unixSocket.empty() ? joinHostPort(args_.httpsHost, args_.httpsPort) : std::string("unix.socket");
}

std::string Transport::url(const std::string& target) const {
  return (args_.unixSocket.empty() ? "https://" : "http://") + host() + target;
}

awaitable<Result<std::unique_ptr<Exchange>>> Transport::send(http::verb method, std::string target,
                                                             std::string body, Seconds extraWait,
                                                             http::fields headers) const {
  const Seconds idleLimit = this->idleLimit() + extraWait;
  for (int hop = 0;; ++hop) {
    Request request{method, target, 11};
    for (const auto& header : headers) request.set(header.name_string(), header.value());
    request.set(http::field::host, host());
    request.set(http::field::user_agent, args_.userAgent);
    request.set(http::field::connection, "close");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();

    const StartExchange start{request, idleLimit};
    auto exchange = co_await dial::openThen<Result<std::unique_ptr<Exchange>>>(args_, tls_, start);
    if (!exchange) co_return fail(wire::requestFailed(methodWord(method), url(target), exchange.failure().text));

    const auto& header = (*exchange)->header();
    unsigned status = header.result_int();
    auto location = header.find(http::field::location);
    if (status < 300 || status >= 400 || location == header.end()) co_return exchange;
    if (hop == kMaxRedirects)
      co_return fail(wire::requestFailed(methodWord(method), url(target), wire::tooManyRedirects(kMaxRedirects)));

    // Same daemon, new path: keep only the path and query of the new location.
    auto parsed = boost::urls::parse_uri_reference(location->value());
    if (!parsed) co_return fail(wire::invalidRedirect(location->value()));
    target = std::string(parsed->encoded_target());
    if (target.empty() || target.front() != '/') target = "/" + target;
    if (status == 303 || ((status == 301 || status == 302) && method == http::verb::post)) {
      method = http::verb::get;
      body.clear();
    }
  }
}

}  // namespace skiff::lxd
