#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/wire_texts.hpp"
#include "logging/journal_sink.hpp"
#include "logging/line_format.hpp"
#include "logging/process_start.hpp"

namespace skiff::logging {

namespace detail {

std::chrono::system_clock::time_point processStart() {
  static const auto start = std::chrono::system_clock::now();
  return start;
}

}  // namespace detail

namespace {

// Taken during static initialisation, that is before main: the start of the process.
[[maybe_unused]] const auto kStarted = detail::processStart();

enum Form : int { undecided, plain, terminal };

constexpr std::size_t kKeptScratch = 64 * 1024;

// Per-thread buffers, so that a line costs no allocation once a thread has written a few.
struct Scratch {
  detail::FieldOrder order;
  std::string line;
};

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

const Fields kNoFields;

}  // namespace

struct Logger::State {
  std::atomic<Level> threshold;
  int fd;
  std::atomic<int> form{undecided};
  std::atomic<bool> journal{false};
  JournalSink sink;
  Clock clock;  // empty: the system clock
  // One write(2) per line is atomic for short lines on a pipe, but a long line can be
  // written in parts; the lock keeps the parts of one line together.
  std::mutex writing;
};

Logger::Logger(Level threshold, int fd) : state_(std::make_unique<State>()) {
  state_->threshold = threshold;
  state_->fd = fd;
}

Logger::~Logger() = default;

void Logger::setLevel(Level threshold) { state_->threshold.store(threshold, std::memory_order_relaxed); }

bool Logger::enabled(Level level) const {
  return static_cast<int>(level) <= static_cast<int>(state_->threshold.load(std::memory_order_relaxed));
}

void Logger::attachJournal() { state_->journal.store(true); }

// Not synchronised with lines being written: set it before the logger is shared.
void Logger::setClock(Clock clock) { state_->clock = std::move(clock); }

void Logger::write(Level level, std::string_view msg, const Fields& fields) { write(level, msg, kNoFields, fields); }

void Logger::write(Level level, std::string_view msg, const Fields& context, const Fields& extra) {
  write(level, msg, context, nullptr, extra);
}

void Logger::write(Level level, std::string_view msg, const Fields& context, const detail::RenderedContext* rendered,
                   const Fields& extra) {
  if (enabled(level)) {
    State& s = *state_;
    thread_local Scratch scratch;

    int form = s.form.load(std::memory_order_acquire);
    if (form == undecided) {
      int decided = isatty(s.fd) ? terminal : plain;
      s.form.compare_exchange_strong(form, decided);  // on a lost race `form` holds the winner's choice
      if (form == undecided) form = decided;
    }

    auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
    std::size_t length;
    bool ordered = false;  // whether scratch.order holds all the line's fields
    if (form == plain && rendered) {
      // Only the line's own fields need formatting; the context's text is merged in.
      detail::orderFields(kNoFields, extra, scratch.order);
      length = detail::formatPlainLine(scratch.line, now, level, msg, context, *rendered, scratch.order);
      ordered = context.empty();
    } else {
      detail::orderFields(context, extra, scratch.order);
      ordered = true;
      if (form == terminal) {
        auto since = std::chrono::floor<std::chrono::seconds>(now - detail::processStart());
        length = detail::formatTerminalLine(scratch.line, since, level, msg, scratch.order);
      } else {
        length = detail::formatPlainLine(scratch.line, now, level, msg, scratch.order);
      }
    }
    std::string_view line(scratch.line.data(), length);

    // The journal gets the line first; its failure is reported, and the line still written.
    std::string hookFailure;
    if (s.journal.load(std::memory_order_relaxed)) {
      if (!ordered) detail::orderFields(context, extra, scratch.order);
      auto sent = s.sink.send(level, msg, scratch.order);
      if (!sent) hookFailure = wire::hookFailed(sent.failure().text);
    }
    {
      std::lock_guard lock(s.writing);
      if (!hookFailure.empty()) writeAll(s.fd, hookFailure);
      writeAll(s.fd, line);
    }
    if (scratch.line.size() > kKeptScratch) scratch.line = std::string();  // a huge line's buffer is not kept
  }

  if (level == Level::fatal) {
    // _exit, not exit: other threads are running, and static destructors must not pull
    // objects from under them. libsystemd offers no call to close its journal socket; the
    // kernel closes it with the process, after the entry has been handed over.
    ::_exit(1);
  }
  if (level == Level::panic) throw std::runtime_error(std::string(msg));
}

Logger& startupLogger() {
  // Never destroyed: lines may come from any thread until the very end of the process.
  static Logger* logger = new Logger(Level::info, STDERR_FILENO);
  return *logger;
}

}  // namespace skiff::logging
