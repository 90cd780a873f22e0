#pragma once
// A log context: a logger plus key/value fields that every line written through it repeats.
// Deriving copies the fields; a key set again takes the new value.

#include <memory>
#include <string_view>

#include "logging/logger.hpp"

namespace skiff::logging {

namespace detail {
struct RenderedContext;
}

class Entry {
 public:
  Entry() = default;  // writes nowhere
  explicit Entry(Logger& logger) : logger_(&logger) {}

  Entry with(std::string key, Value value) const;
  Entry with(const Fields& fields) const;
  const Fields& fields() const;

  void log(Level level, std::string_view msg, const Fields& extra = {}) const;
  void panic(std::string_view msg, const Fields& extra = {}) const { log(Level::panic, msg, extra); }
  [[noreturn]] void fatal(std::string_view msg, const Fields& extra = {}) const;
  void error(std::string_view msg, const Fields& extra = {}) const { log(Level::error, msg, extra); }
  void warning(std::string_view msg, const Fields& extra = {}) const { log(Level::warning, msg, extra); }
  void info(std::string_view msg, const Fields& extra = {}) const { log(Level::info, msg, extra); }
  void debug(std::string_view msg, const Fields& extra = {}) const { log(Level::debug, msg, extra); }

 private:
  Logger* logger_ = nullptr;
  std::shared_ptr<const Fields> fields_;  // shared: deriving and copying stay cheap
  // The fields in the plain form, written once here rather than on every line.
  std::shared_ptr<const detail::RenderedContext> rendered_;
};

}  // namespace skiff::logging
