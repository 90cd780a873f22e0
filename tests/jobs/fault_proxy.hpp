#pragma once
// A switchable forwarder between two Unix sockets.

#include <string>

namespace skiff::jobs::test {

// Forwards connections on a Unix socket to another one, and can be switched off and on: it
// makes the daemon unreachable for one skiffd without disturbing anyone else.
class FaultProxy {
 public:
  FaultProxy(std::string listenPath, std::string upstreamPath);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;
  void start();
  // Closes the listener and every forwarded connection; new connections are refused.
  void stop();

 private:
  struct State;
  State* state_;
};

}  // namespace skiff::jobs::test
