#pragma once
// A process-wide logger: formats each line once, writes it whole to standard error
// (and first to the journal when a journal sink is attached).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "logging/level.hpp"
#include "logging/value.hpp"

namespace skiff::logging {

class JournalSink;
namespace detail {
struct RenderedContext;
}

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `fd` is where lines go (standard error in the service; a pipe or file in tests).
  explicit Logger(Level threshold, int fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(Level threshold);
  bool enabled(Level level) const;

  // Every later line of every level is also sent to the systemd journal.
  void attachJournal();

  // Tests fix the wall clock; the service uses the system clock.
  void setClock(Clock clock);

  // `fields` may be in any order and may repeat a key (the later one wins).
  // A fatal line is written, the journal connection closed, and the process exits with 1.
  void write(Level level, std::string_view msg, const Fields& fields);
  // The same for a log context's fields followed by the line's own, without merging them first.
  void write(Level level, std::string_view msg, const Fields& context, const Fields& extra);
  // The same for a log context that keeps its fields sorted and already written in the
  // plain form (`rendered` may be null).
  void write(Level level, std::string_view msg, const Fields& context, const detail::RenderedContext* rendered,
             const Fields& extra);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The logging library's default logger: standard error only, threshold info.
Logger& startupLogger();

}  // namespace skiff::logging
