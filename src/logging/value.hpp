#pragma once
// A field's value: text, integer, truth value or failure (written as its text).

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace skiff::logging {

class Value {
 public:
  Value() = default;
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I n) : v_(static_cast<std::int64_t>(n)) {}
  Value(const Failure& f) : v_(FailureText{f.text}) {}

  // The value as the journal gets it: never quoted.
  std::string text() const;
  // True for text and failures, whose plain-form writing may need quotes.
  bool isText() const { return v_.index() == 0 || v_.index() == 3; }
  // The text of a text or failure value without copying it; empty for the others.
  std::string_view textView() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    if (auto* f = std::get_if<FailureText>(&v_)) return f->text;
    return {};
  }
  // Appends text() to `out`: the formatters' way, which spares a copy per field.
  void appendText(std::string& out) const;

 private:
  struct FailureText {
    std::string text;
  };
  std::variant<std::string, std::int64_t, bool, FailureText> v_;
};

struct Field {
  std::string key;
  Value value;
};

using Fields = std::vector<Field>;

}  // namespace skiff::logging
