#include "files/stream_pull.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/wire_texts.hpp"
#include "files/archive_reader.hpp"
#include "files/stream_entries.hpp"

namespace skiff::files {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// One exec's arguments stay well below the kernel's limit (a quarter of the stack limit: 2 MiB
// with the usual 8 MiB, environment included); each exec costs a start, so they are not small.
constexpr std::size_t batchArgBytes = std::size_t{256} << 10;
constexpr std::size_t batchPaths = 8192;
// A bigger file is fetched per file: the file API moves big files faster than an exec stream.
constexpr std::int64_t streamedMax = std::int64_t{1} << 20;
// What a stream may carry beyond the files it lands (headers, padding, entries it skips)
// before it is given up on: an archiver that streams without end is cut off here.
constexpr std::uint64_t unlandedMax = std::uint64_t{64} << 20;
// New streams after files too big for one, per pull.
constexpr std::size_t maxRestarts = 16;
// Entries beyond the batch's paths a stream may show (an archiver adds none).
constexpr std::size_t extraEntries = 16;
// One read of the stream: the daemon's messages are its pipe reads, well below this.
constexpr std::size_t readMost = std::size_t{256} << 10;
// Standard error is kept only for the debug line.
constexpr std::size_t errKept = 4096;
// How long an ended stream waits for the daemon to close the exec's other sockets.
constexpr auto closeWait = std::chrono::seconds(5);
// How often a wait looks at the stop flag.
constexpr auto stopPoll = std::chrono::milliseconds(100);

// The exec of one batch: its WebSockets live on this thread's own io_context, which runs only
// while the stream waits for them.
class Batch {
 public:
  explicit Batch(const StreamJob& job) : job_(job) {}
  ~Batch() { finish(); }

  // Starts `tar` on the paths; false (with the why) when the exec could not be started.
  bool start(std::vector<std::string> command, std::string* why) {
    Result<lxd::AttachedExec> started = fail("");
    runHere(attach(job_.server.get(), job_.container, std::move(command), job_.environment, &started));
    if (stopped_) {
      *why = wire::shuttingDown;
      return false;
    }
    if (!started) {
      *why = started.failure().text;
      return false;
    }
    if (started->endedEarly) {
      // Ended before its streams were connected: it gave no archive.
      endedEarly_ = true;
      exitCode_ = started->endedEarly;
      return true;
    }
    exec_ = std::move(*started);
    // Nothing is written to its standard input: closed at once.
    exec_->in->abort();
    drains_ = 2;
    auto drained = [this](std::exception_ptr) { --drains_; };
    asio::co_spawn(ioc_, drain(exec_->err.get(), &errText_), drained);
    asio::co_spawn(ioc_, drain(exec_->control.get(), nullptr), drained);
    return true;
  }

  // The archive's next bytes (see ArchiveReader::Source).
  Result<std::string_view> next() {
    if (endedEarly_) return std::string_view{};
    buffer_.consume(buffer_.size());
    while (!ended_) {
      Result<lxd::WebSocket::Piece> piece = fail("");
      runHere(readOut(exec_->out.get(), &buffer_, &piece));
      if (stopped_) return fail(wire::shuttingDown);
      if (!piece) return piece.failure();
      // The daemon ends a stream with a close, or (older daemons) an empty text message.
      if (piece->closed || piece->text) {
        ended_ = true;
        break;
      }
      if (buffer_.size() > 0) {
        auto data = buffer_.data();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
      }
    }
    return std::string_view{};
  }

  // After the archive's end marker: the rest of the output (the archiver's padding) read to
  // its end, so that the stream counts as ended, not cut short. Not past `most` bytes.
  void readToEnd(std::size_t most) {
    std::size_t read = 0;
    while (!ended_ && !stopped_ && read <= most) {
      Result<std::string_view> bytes = next();
      if (!bytes || bytes->empty()) break;
      read += bytes->size();
    }
  }

  bool stopped() const { return stopped_; }
  const std::string& errText() const { return errText_; }

  // The archiver's exit status, once it has ended: none when the daemon does not tell it within
  // a few seconds, or fails the exec (a program it cannot run).
  std::optional<int> exitCode() {
    if (!exitCode_ && exec_ && !stopped_) runHere(waitExit(job_.server.get(), exec_->operation.id, &exitCode_));
    return exitCode_;
  }

  // Drops the sockets (the daemon then ends the command's pipes) and lets their reads end.
  // (Their idle timers are left to go with the io_context.)
  void finish() {
    if (!exec_) return;
    // Cut short: the archiver is killed (its pipe closing would end a plain tar, but not one
    // that ignores it).
    if (!ended_ && !stopped_) runHere(signal(exec_->control.get()));
    // Ended: the daemon closes standard error and control once the archiver has exited, as it
    // does for its own client; a control socket dropped earlier has the daemon kill the
    // command. Not waited for long.
    auto until = std::chrono::steady_clock::now() + closeWait;
    while (ended_ && !stopped_ && drains_ > 0 && std::chrono::steady_clock::now() < until) {
      if (job_.stopping && job_.stopping->load()) break;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(stopPoll);
    }
    dropSockets();
    while (drains_ > 0) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(stopPoll);
    }
    exec_.reset();
  }

 private:
  static awaitable<void> attach(lxd::Server* server, std::string container, std::vector<std::string> command,
                                std::map<std::string, std::string> environment, Result<lxd::AttachedExec>* out) {
    lxd::ExecRequest request;
    request.command = std::move(command);
    request.environment = std::move(environment);
    *out = co_await server->execAttached(std::move(container), std::move(request));
  }
  static awaitable<void> waitExit(lxd::Server* server, std::string id, std::optional<int>* code) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, closeWait);
    auto ended = co_await (server->waitOperation(std::move(id)) || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 0 && std::get<0>(ended)) *code = lxd::execReturn(*std::get<0>(ended));
  }
  static awaitable<void> signal(lxd::WebSocket* control) {
    auto sent = co_await control->writeText(R"({"command":"signal","signal":9})");
    (void)sent;  // best effort: the dropped sockets end it too
  }
  static awaitable<void> readOut(lxd::WebSocket* socket, boost::beast::flat_buffer* buffer,
                                 Result<lxd::WebSocket::Piece>* out) {
    *out = co_await socket->read(*buffer, readMost);
  }
  // Reads a socket to its end, keeping the start of what it says when asked to.
  static awaitable<void> drain(lxd::WebSocket* socket, std::string* kept) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto piece = co_await socket->read(buffer, readMost);
      if (!piece || piece->closed) co_return;
      if (kept && kept->size() < errKept) {
        auto data = buffer.data();
        std::size_t room = errKept - kept->size();
        kept->append(static_cast<const char*>(data.data()), std::min(room, data.size()));
      }
      buffer.consume(buffer.size());
    }
  }

  // Every read and write in flight on the exec's sockets ends at once.
  void dropSockets() {
    for (auto* socket : {exec_->in.get(), exec_->out.get(), exec_->err.get(), exec_->control.get()}) socket->abort();
  }

  // Runs `task` on this thread's io_context until it ends. The stop flag is looked at while
  // it waits: once set, the sockets are dropped, which ends the task.
  void runHere(awaitable<void> task) {
    bool done = false;
    std::exception_ptr bug;
    ioc_.restart();
    asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e) {
      bug = e;
      done = true;
    });
    while (!done) {
      if (!stopped_ && job_.stopping && job_.stopping->load()) {
        stopped_ = true;
        if (exec_) dropSockets();
      }
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(stopPoll);
    }
    if (bug) std::rethrow_exception(bug);
  }

  const StreamJob& job_;
  asio::io_context ioc_;
  std::optional<lxd::AttachedExec> exec_;
  boost::beast::flat_buffer buffer_;
  std::string errText_;
  int drains_ = 0;  // the reads of standard error and control still running
  bool endedEarly_ = false;  // the command ended before its streams were connected
  std::optional<int> exitCode_;
  bool ended_ = false;
  bool stopped_ = false;
};

// What became of one entry the rules let land.
enum class Landed { yes, no, stop };

Landed landEntry(const StreamJob& job, ArchiveReader& reader, std::size_t index, const ArchiveReader::Entry& entry,
                 std::string* why) {
  Landing& landing = *job.landing;
  Result<int> created = landing.create(index, entry.mode);
  if (!created) {
    *why = created.failure().text;
    return Landed::stop;
  }
  std::optional<Sha256Stream> digest;
  if (job.digests) digest.emplace();
  std::int64_t written = 0;
  for (;;) {
    Result<ArchiveReader::Block> block = reader.read();
    if (!block) {
      landing.abandon(index);
      *why = block.failure().text;
      return Landed::stop;
    }
    if (block->size == 0) break;
    // A hole, or data past the header's size: not the plain file the header announced.
    if (block->offset != written || written + static_cast<std::int64_t>(block->size) > entry.size) {
      landing.abandon(index);
      return Landed::no;
    }
    if (auto ok = writeAll(*created, block->data, block->size); !ok) {
      landing.abandon(index);
      *why = ok.failure().text;
      return Landed::stop;
    }
    if (digest) digest->update(block->data, block->size);
    written += static_cast<std::int64_t>(block->size);
    job.counters->bytes.fetch_add(block->size, std::memory_order_relaxed);
  }
  if (written != entry.size) {
    landing.abandon(index);
    return Landed::no;
  }
  job.log.with({{"filename", std::string((*job.sources)[index])}, {"destFilename", landing.finalPath(index)}})
      .debug(wire::copyingFile, {{"type", wire::streamedFileType}});
  if (auto completed = landing.complete(index); !completed) {
    landing.abandon(index);
    *why = completed.failure().text;
    return Landed::stop;
  }
  if (digest) (*job.digests)[index] = digest->finish();
  job.counters->files.fetch_add(1, std::memory_order_relaxed);
  return Landed::yes;
}

// What one batch's stream gave.
struct BatchEnd {
  bool started = false;      // the exec ran
  bool stopped = false;      // the job's stop ended it
  bool archiveSeen = false;  // the stream began as a tar archive
  std::optional<int> exitCode;  // looked at only for a first stream that held no archive
  std::optional<std::size_t> tooBigAt;  // it ended at this position of the batch, a file too big
  bool goOn = false;         // it ran to its proper end: the next batch may follow
};

BatchEnd streamBatch(const StreamJob& job, const std::vector<std::size_t>& indices, StreamOutcome& outcome,
                     bool first) {
  BatchEnd end;
  std::vector<std::string> command{"tar", "-c", "-f", "-", "--no-recursion", "--"};
  for (std::size_t index : indices) command.emplace_back((*job.sources)[index]);
  Batch batch(job);
  if (!batch.start(std::move(command), &outcome.ended)) {
    end.stopped = batch.stopped();
    return end;
  }
  end.started = true;

  ArchiveReader reader([&batch] { return batch.next(); });
  StreamEntries entries(*job.sources, indices, streamedMax);
  std::uint64_t landedBytes = 0;
  for (;;) {
    Result<std::optional<ArchiveReader::Entry>> entry = reader.next();
    if (!entry) {
      outcome.ended = entry.failure().text;
      break;
    }
    if (reader.consumed() > 0) end.archiveSeen = true;
    if (!*entry) {
      end.goOn = end.archiveSeen;
      batch.readToEnd(std::size_t{1} << 20);
      if (!end.archiveSeen) {
        outcome.ended = wire::streamNoOutput;
        if (first) end.exitCode = batch.exitCode();
      }
      break;
    }
    StreamEntries::Decision decision = entries.judge(**entry);
    if (entries.judged() > indices.size() + extraEntries) {
      outcome.ended = wire::streamTooManyEntries;
      break;
    }
    if (decision.verdict == StreamEntries::Verdict::tooBig) {
      outcome.ended = wire::streamFileTooBig;
      end.tooBigAt = static_cast<std::size_t>(std::lower_bound(indices.begin(), indices.end(), decision.index) -
                                              indices.begin());
      break;
    }
    if (decision.verdict == StreamEntries::Verdict::land) {
      Landed landed = landEntry(job, reader, decision.index, **entry, &outcome.ended);
      if (landed == Landed::stop) break;
      if (landed == Landed::yes) {
        outcome.delivered[decision.index] = true;
        ++outcome.landed;
        landedBytes += static_cast<std::uint64_t>((*entry)->size);
      }
    }
    if (reader.consumed() > landedBytes + unlandedMax) {
      outcome.ended = wire::streamTooMuchUnlanded;
      break;
    }
    if (batch.stopped()) break;
  }
  end.stopped = batch.stopped();
  if (end.stopped) outcome.ended = wire::shuttingDown;
  if (outcome.errText.empty()) outcome.errText = batch.errText();
  return end;
}

}  // namespace

StreamOutcome streamFiles(const StreamJob& job) {
  StreamOutcome outcome;
  const auto& sources = *job.sources;
  outcome.delivered.assign(sources.size(), false);
  std::vector<std::size_t> queue;  // the streamable paths, in the list's order
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (streamable(sources[i])) queue.push_back(i);
  bool first = true;
  std::size_t restarts = 0;
  for (std::size_t at = 0; at < queue.size();) {
    std::size_t upTo = at, argBytes = 0;
    while (upTo < queue.size() && upTo - at < batchPaths && argBytes + sources[queue[upTo]].size() + 1 <= batchArgBytes)
      argBytes += sources[queue[upTo++]].size() + 1;
    if (upTo == at) ++upTo;  // a path past the whole budget goes alone (the kernel decides)
    const std::vector<std::size_t> indices(queue.begin() + static_cast<std::ptrdiff_t>(at),
                                           queue.begin() + static_cast<std::ptrdiff_t>(upTo));
    BatchEnd end = streamBatch(job, indices, outcome, first);
    // No archive at all from an archiver that ran to a clean end (status 0) is a stream the
    // daemon cut before its first byte (seen between cluster members over HTTPS), not a copy
    // without one: the stream ends below, and the files come per file.
    if (first && end.started && !end.stopped && !end.archiveSeen && outcome.landed == 0 && end.exitCode != 0) {
      outcome.archiverUsable = false;
      return outcome;
    }
    first = false;
    // A file too big for the stream: it comes per file, and a new stream takes up the paths
    // after it (an archiver writes its entries in the order of its arguments). A few times
    // only: each costs an exec.
    if (end.tooBigAt && restarts < maxRestarts) {
      ++restarts;
      outcome.ended.clear();
      at += *end.tooBigAt + 1;
      continue;
    }
    if (!end.goOn) return outcome;
    at = upTo;
  }
  return outcome;
}

}  // namespace skiff::files
