/*
 * Notes each variable's old value before changing it, with nullopt for one that was not set, so
 * the destructor can restore or unset it through the same apply().
 */
#include "scoped_env.hpp"

#include <cstdlib>

namespace skiff::test {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string, since the pointer from getenv may not survive the change that follows.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

}  // namespace skiff::test
