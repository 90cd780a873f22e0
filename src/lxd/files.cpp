// Reading one file (or directory entry) out of a container.

#include <array>
#include <charconv>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The pauses before each new try of a file GET that failed transiently: about a second in all.
constexpr std::array<std::chrono::milliseconds, 3> kFileRetryPauses{std::chrono::milliseconds(100),
                                                                     std::chrono::milliseconds(300),
                                                                     std::chrono::milliseconds(600)};

// The file's body straight off the daemon's connection, which it owns.
class ExchangeSource final : public FileBody::Source {
 public:
  explicit ExchangeSource(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer into) override {
    return exchange_->readSome(into);
  }
  std::optional<std::uint64_t> pacedLength() const override { return exchange_->pacedLength(); }
  PacedBody* paced() override { return exchange_->paced(); }

 private:
  std::unique_ptr<Exchange> exchange_;
};

// X-LXD-mode is octal text when it starts with 0 ("0600"), decimal otherwise. Only digits
// make a mode: a sign, blanks or a number too large to hold give none (0), not the bits of
// whatever strtoul would have made of it ("-1" was all of them).
unsigned parseMode(std::string_view text) {
  if (text.empty()) return 0;
  unsigned long long mode = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mode, text.front() == '0' ? 8 : 10);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return static_cast<unsigned>(mode & 0777);
}

}  // namespace

void readFileHeaders(const http::fields& header, ContainerFile& file) {
  if (auto type = header.find("X-LXD-type"); type != header.end() && !type->value().empty())
    file.type = std::string(type->value());
  if (auto mode = header.find("X-LXD-mode"); mode != header.end()) file.mode = parseMode(mode->value());
}

awaitable<Result<ContainerFile>> Server::getContainerFile(std::string name, std::string path) {
  const std::string target = ApiPath{"containers", name, "files"}.with("path", path).target();
  const std::string url = impl_->transport->url(target);
  // The daemon's file server for an instance can be missing for a moment under load (a 500
  // "dial unix .../forkfile.sock: ..." that the same request soon after does not get): a
  // failure to reach the daemon or a 5xx is tried again, briefly, before it fails the job. A
  // 4xx is the daemon's answer about the file and final.
  std::unique_ptr<Exchange> exchange;
  for (std::size_t attempt = 0;; ++attempt) {
    const bool last = attempt == kFileRetryPauses.size();
    std::string sent = target, noBody;
    auto sentOne = co_await impl_->transport->send(http::verb::get, std::move(sent), std::move(noBody));
    if (sentOne && (*sentOne)->header().result_int() == 200) {
      exchange = std::move(*sentOne);
      break;
    }
    Failure failure = sentOne ? Failure{} : sentOne.failure();
    if (sentOne) {
      const auto& header = (*sentOne)->header();
      failure = co_await refusalOf(**sentOne, url,
                                   wire::failedToFetch(url, wire::statusLine(header.result_int(), header.reason())));
      if (header.result_int() < 500) co_return failure;
    }
    if (last) co_return failure;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kFileRetryPauses[attempt]);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  const auto& header = exchange->header();

  ContainerFile file;
  readFileHeaders(header, file);

  if (file.type == "directory") {
    // The body is the directory's JSON listing, which nobody here needs.
    std::vector<char> discard(64 * 1024);
    for (;;) {
      auto n = co_await exchange->readSome(boost::asio::buffer(discard));
      if (!n) co_return n.failure();
      if (*n == 0) break;
    }
    co_return file;
  }
  file.body = FileBody(std::make_unique<ExchangeSource>(std::move(exchange)));
  co_return file;
}

}  // namespace skiff::lxd
