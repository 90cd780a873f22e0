#pragma once
// The completion handler of a spawned task that should never throw: an exception that
// escapes it is logged, never rethrown into the executor (which would end the service).

#include <exception>
#include <string>

#include "base/wire_texts.hpp"
#include "logging/entry.hpp"

namespace skiff::logging {

inline auto logTaskEnd(Entry log, std::string message) {
  return [log = std::move(log), message = std::move(message)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.error(message, {{"error", std::string(ex.what())}});
    } catch (...) {
      log.error(message, {{"error", std::string(wire::unknownException)}});
    }
  };
}

}  // namespace skiff::logging
