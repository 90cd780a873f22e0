#pragma once
// Environment variables set for one test and restored after it.

#include <map>
#include <optional>
#include <string>

namespace skiff::test {

// Sets (or, with nullopt, unsets) environment variables, and restores them at scope end.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace skiff::test
