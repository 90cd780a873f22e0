#pragma once
// A small HTTP CONNECT proxy on loopback. The lab has no real proxy at hand, so this fake
// one stands in: it only tunnels bytes, and records which targets it was asked for.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skiff::test {

class ConnectProxy {
 public:
  // Tunnels to each CONNECT target, or always to `upstream` ("host:port") when given, so
  // that a target only the proxy's side could resolve still arrives.
  explicit ConnectProxy(std::optional<std::string> upstream = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string address() const;  // "127.0.0.1:port"
  std::vector<std::string> targets();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace skiff::test
