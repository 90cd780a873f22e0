// Following a running command through the files the daemon records its output in.
//
// The files grow on the host for as long as the command writes, with no bound of their own.
// Each is read from where the last read ended with a ranged GET of at most a window's bytes,
// whose Content-Range also tells the file's whole size on the host: that size, not what was
// read, is held against the limit, so a writer far ahead of the reader is caught by the next
// window, however slowly the reader reads (one open-ended read of a fast writer's file let the
// file grow past a GiB while a slow reader took its bytes in); a window also ends after a
// quarter of a second, since a reader slow enough took seconds for one. Polls follow each other
// at once while output flows and back off while the command is quiet, so a long quiet command
// costs the daemon a few small requests a second.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/gcc_false_positives.hpp"
#include "lxd/query.hpp"
#include "lxd/server.hpp"
#include "lxd/server_impl.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace json = boost::json;
namespace http = boost::beast::http;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

// The first pause after output stopped flowing, and the longest: a writer that starts after a
// quiet spell is seen within about the longest.
constexpr std::chrono::milliseconds kFirstPause = 10ms;
constexpr std::chrono::milliseconds kLongestPause = 500ms;

// The most one read asks for: the file's size is looked at again after each window.
constexpr std::uint64_t kWindow = 4 << 20;
// And the longest one read goes on: a reader that takes its bytes in slowly (a busy host; over
// HTTPS they come a TLS record at a time) still learns the file's size that often, while a
// fast writer may add a GiB in the time a slow reader takes for one window.
constexpr std::chrono::milliseconds kWindowTime = 250ms;

// One recorded file and how far it has been read.
struct Tail {
  std::string path;
  std::uint64_t limit = 0;
  Sink* sink = nullptr;
  std::uint64_t offset = 0;  // bytes read and handed on
  std::uint64_t total = 0;   // the file's size on the host, as last told
  bool passed() const { return total > limit; }
};

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t total = 0;
  bool unsatisfied = false;  // "bytes */TOTAL"
};

bool parseNumber(std::string_view text, std::uint64_t& into) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL".
std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (text.substr(0, unit.size()) != unit) return std::nullopt;
  text.remove_prefix(unit.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  if (!parseNumber(text.substr(slash + 1), range.total)) return std::nullopt;
  const std::string_view span = text.substr(0, slash);
  if (span == "*") {
    range.unsatisfied = true;
    return range;
  }
  const auto dash = span.find('-');
  std::uint64_t last = 0;
  if (dash == std::string_view::npos || !parseNumber(span.substr(0, dash), range.first) ||
      !parseNumber(span.substr(dash + 1), last) || last < range.first || last >= range.total)
    return std::nullopt;
  return range;
}

// Reads the next window of what the file holds past the tail's offset; whether anything new
// came. A file already past its limit is not read further.
awaitable<Result<bool>> readNew(const Transport& transport, Tail& tail) {
  http::fields headers;
  headers.set(http::field::range,
              "bytes=" + std::to_string(tail.offset) + "-" + std::to_string(tail.offset + kWindow - 1));
  std::string target = tail.path, noBody;
  auto exchange = co_await transport.send(http::verb::get, std::move(target), std::move(noBody), Seconds{0},
                                          std::move(headers));
  if (!exchange) co_return exchange.failure();
  const auto& header = (*exchange)->header();
  const unsigned status = header.result_int();
  const std::string url = transport.url(tail.path);
  if (status != 206 && status != 416)
    co_return co_await refusalOf(**exchange, url, wire::failedToFetch(url, std::to_string(status)));

  const auto rangeField = header.find(http::field::content_range);
  const std::string_view rangeText = rangeField == header.end() ? std::string_view() : std::string_view(rangeField->value());
  const auto range = parseContentRange(rangeText);
  // Nothing new (416) must still cover what was read; new bytes must start where it ended.
  if (!range || range->total < tail.offset || (status == 416) != range->unsatisfied ||
      (!range->unsatisfied && range->first != tail.offset))
    co_return fail(wire::unexpectedRange(url, rangeText));
  tail.total = range->total;
  if (status == 416 || tail.passed()) co_return false;

  std::vector<char> chunk(256 * 1024);
  const auto windowEnds = std::chrono::steady_clock::now() + kWindowTime;
  for (;;) {
    auto n = co_await (*exchange)->readSome(boost::asio::buffer(chunk));
    if (!n) co_return fail(wire::withCause(url, n.failure().text));
    if (*n == 0) break;
    tail.offset += *n;
    if (*tail.sink) (*tail.sink)(std::string_view(chunk.data(), *n));
    // The rest of the window comes with the next read, which starts where this one stopped.
    if (std::chrono::steady_clock::now() >= windowEnds) break;
  }
  co_return true;
}

// Reads both files again and again, at once while output flows and backing off while it is
// quiet, until one passes its limit (none) or a read fails (the failure). Runs until it is
// cancelled otherwise: the caller ends it once the operation has ended.
awaitable<std::optional<Failure>> tailWhileRunning(const Transport* transport, Tail* tails) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto pause = kFirstPause;
  for (;;) {
    bool grew = false;
    for (Tail* tail = tails; tail != tails + 2; ++tail) {
      auto read = co_await readNew(*transport, *tail);
      if (!read) co_return read.failure();
      grew = grew || *read;
    }
    if (tails[0].passed() || tails[1].passed()) co_return std::nullopt;
    if (grew) {
      pause = kFirstPause;
      continue;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The wait runs from the start, beside the reads: a finished operation stays visible for
// only a few seconds, and a busy reader could otherwise look for it too late.
awaitable<std::optional<Result<Operation>>> waitEnded(Server* server, std::string id) {
  co_return co_await server->waitOperation(std::move(id));
}

// Both at once; the first to end cancels the other. On one strand: the canceller must never
// run beside the other on another thread of a shared context.
using Race = std::variant<std::optional<Result<Operation>>, std::optional<Failure>>;
awaitable<Race> race(Server* server, std::string id, const Transport* transport, Tail* tails) {
  // The cancellation reaches both through the group and the caller sees it: this task ends
  // quietly.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (waitEnded(server, std::move(id)) || tailWhileRunning(transport, tails));
}

}  // namespace

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
awaitable<Result<FollowedExec>> Server::followExec(Operation started, ExecOutputFiles files, ExecOutputLimits limits,
                                                   Sink out, Sink err) {
  const Transport& transport = *impl_->transport;
  Tail tails[] = {{files.out, limits.out, &out}, {files.err, limits.err, &err}};
  auto result = [&tails](FollowedExec::End end) {
    FollowedExec followed;
    followed.end = end;
    followed.outTotal = tails[0].total;
    followed.errTotal = tails[1].total;
    return followed;
  };
  // A file past its limit ends the following at once; none past it, nothing.
  auto passed = [&tails, &result]() -> std::optional<FollowedExec> {
    if (tails[0].passed()) return result(FollowedExec::End::outPassedLimit);
    if (tails[1].passed()) return result(FollowedExec::End::errPassedLimit);
    return std::nullopt;
  };

  auto executor = co_await boost::asio::this_coro::executor;
  Race first = co_await boost::asio::co_spawn(boost::asio::make_strand(executor),
                                              race(this, started.id, &transport, tails), boost::asio::use_awaitable);
  if (first.index() == 1) {
    if (auto failed = std::get<1>(first)) co_return *failed;
    if (auto over = passed()) co_return *over;
  }
  // The operation has ended (the reads only end on their own as above).
  auto finished = std::move(*std::get<0>(first));
  if (!finished) {
    // A failed exec (say "Command not found") still leaves recorded files that no caller
    // will read. Removed here, not in the wait, so the reads beside it never meet them gone.
    co_await deleteExecOutput(files);
    co_return finished.failure();
  }
  // The command's files are whole now: reading on until nothing new comes takes the rest.
  for (Tail& tail : tails) {
    for (;;) {
      auto read = co_await readNew(transport, tail);
      if (!read) co_return read.failure();
      if (!*read) break;
    }
  }
  if (auto over = passed()) co_return *over;
  FollowedExec followed = result(FollowedExec::End::finished);
  followed.finished = std::move(*finished);
  co_return followed;
}
SKIFF_GCC_WARNING_ON

}  // namespace skiff::lxd
