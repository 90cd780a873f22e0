#include "files/per_file_pull.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire_texts.hpp"
#include "files/body_copy.hpp"
#include "lxd/paced_body.hpp"

namespace skiff::files {
namespace {

namespace asio = boost::asio;
namespace ex = asio::experimental;
using asio::awaitable;

// The landing's blocking steps, for the disk pool. (co_spawn hands back only
// default-constructible values: the descriptor comes back through `fd`.)
awaitable<Result<void>> createTarget(Landing* landing, std::size_t index, unsigned mode, int* fd) {
  Result<int> created = landing->create(index, mode);
  if (!created) co_return created.failure();
  *fd = *created;
  co_return Result<void>{};
}
awaitable<Result<void>> completeTarget(Landing* landing, std::size_t index) { co_return landing->complete(index); }

awaitable<Result<void>> pullOne(Pull& pull, std::size_t index, Chunk* current, Chunk* next) {
  auto response = co_await pull.server->getContainerFile(pull.container, std::string(pull.sources[index]));
  if (!response) co_return fail(wire::sourceUnavailable(response.failure().text));
  if (response->type == "directory") co_return fail(wire::sourceIsDirectory);

  int fd = -1;
  auto created = co_await onDisk(pull.disk, createTarget(&pull.landing, index, response->mode, &fd), asio::use_awaitable);
  if (!created) co_return created;
  // A symbolic link arrives as its target's path, not the file it points to: the type
  // says which one was written.
  pull.fileLog(index, pull.landing.finalPath(index)).debug(wire::copyingFile, {{"type", response->type}});
  std::optional<Sha256Stream> digest;
  if (!pull.manifestName.empty()) digest.emplace();
  Sha256Stream* sum = digest ? &*digest : nullptr;
  std::optional<std::uint64_t> length = response->body.pacedLength();
  std::optional<Seats::Seat> seat = length && *length >= pacedLeast ? pull.disk.bodies().take() : std::nullopt;
  lxd::PacedBody* paced = seat ? response->body.paced() : nullptr;
  if (!paced) seat.reset();
  // (Not one conditional expression of two co_awaits: g++ 12 destroys its result twice.)
  Result<void> copied;
  if (paced)
    copied = co_await copyPaced(pull, *paced, fd, current, sum);
  else
    copied = co_await copyBody(pull, response->body, fd, current, next, sum);
  if (!copied) co_return copied;
  if (digest) pull.digests[index] = digest->finish();
  auto completed = co_await onDisk(pull.disk, completeTarget(&pull.landing, index), asio::use_awaitable);
  if (!completed) co_return completed;
  pull.counters.files.fetch_add(1, std::memory_order_relaxed);
  co_return Result<void>{};
}

// Takes the next file until the list ends or the pull has failed. Gives the pull's failure
// when one of its own files failed first, and nothing for a file dropped after it.
// A cancelled pull says so once, from pullFiles, with no line for the file it cut short.
awaitable<Result<void>> pullWorker(Pull* pull) {
  Chunk current, next;
  while (!pull->failed && !pull->stopped() && pull->next < pull->pending.size()) {
    std::size_t index = pull->pending[pull->next++];
    Result<void> pulled = co_await pullOne(*pull, index, &current, &next);
    if (co_await cancelledHere()) pull->cancelled = true;
    if (pulled || pull->failed.exchange(true)) continue;
    if (pull->cancelled) co_return pull->stoppedWhy();
    co_return logged(pull->fileLog(index, pull->landing.finalPath(index)), pulled.failure());
  }
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> pullPerFile(Pull& pull, std::size_t window) {
  auto executor = co_await asio::this_coro::executor;
  // At least one worker: a group of none would never complete.
  std::size_t workers = std::max<std::size_t>(1, std::min(window, pull.pending.size()));
  using Op = decltype(asio::co_spawn(executor, shielded(pullWorker(&pull)), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(executor, shielded(pullWorker(&pull)), asio::deferred));
  // A cancellation of the job reaches every worker through the group: a daemon read in
  // flight ends at once, a disk step in flight finishes first.
  auto [order, exceptions, results] =
      co_await ex::make_parallel_group(std::move(ops)).async_wait(ex::wait_for_all(), asio::use_awaitable);
  for (const auto& exception : exceptions) rethrowBug(exception);
  if (co_await cancelledHere()) pull.cancelled = true;
  if (pull.cancelled) co_return cancelledFailure();
  for (auto& result : results)
    if (!result) co_return result;
  if (pull.stopped()) co_return pull.stoppedWhy();
  co_return Result<void>{};
}

}  // namespace skiff::files
