#include "logging/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "logging/line_format.hpp"

namespace skiff::logging {

namespace {

const Fields kNoFields;

// Keeps the fields sorted by key, the order lines write them in, so that writing a line
// through the context needs no sorting.
void set(Fields& fields, std::string key, Value value) {
  auto at = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const Field& f, const std::string& k) { return f.key < k; });
  if (at != fields.end() && at->key == key) at->value = std::move(value);
  else fields.insert(at, Field{std::move(key), std::move(value)});
}

}  // namespace

Entry Entry::with(std::string key, Value value) const { return with(Fields{Field{std::move(key), std::move(value)}}); }

Entry Entry::with(const Fields& extra) const {
  auto fields = fields_ ? std::make_shared<Fields>(*fields_) : std::make_shared<Fields>();
  for (const Field& f : extra) set(*fields, f.key, f.value);
  Entry derived;
  derived.logger_ = logger_;
  derived.rendered_ = std::make_shared<const detail::RenderedContext>(detail::renderContext(*fields));
  derived.fields_ = std::move(fields);
  return derived;
}

const Fields& Entry::fields() const { return fields_ ? *fields_ : kNoFields; }

void Entry::log(Level level, std::string_view msg, const Fields& extra) const {
  if (logger_) return logger_->write(level, msg, fields(), rendered_.get(), extra);
  // A context with no logger writes nothing, but fatal and panic keep their meaning.
  if (level == Level::fatal) ::_exit(1);
  if (level == Level::panic) throw std::runtime_error(std::string(msg));
}

void Entry::fatal(std::string_view msg, const Fields& extra) const {
  log(Level::fatal, msg, extra);
  ::_exit(1);  // not reached: a fatal line ends the process
}

}  // namespace skiff::logging
