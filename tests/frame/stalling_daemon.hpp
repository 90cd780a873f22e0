#pragma once
// The lab daemon's Unix socket behind a forwarder that can stall: the real daemon cannot be
// made to stop answering on demand, so this stands in front of it. Stalled, it keeps every
// connection open, accepts new ones, and passes no byte either way, as a daemon that hangs
// would; resumed, what was held goes on.

#include <atomic>
#include <memory>
#include <string>

namespace skiff::frame::test {

class StallingDaemon {
 public:
  // Listens on `<dir>/unix.socket` (a folder to use as LXD_DIR) in front of the lab daemon.
  explicit StallingDaemon(const std::string& dir);
  ~StallingDaemon();
  StallingDaemon(const StallingDaemon&) = delete;
  StallingDaemon& operator=(const StallingDaemon&) = delete;

  void stall() { state_->stalled = true; }
  void resume() { state_->stalled = false; }

  struct State {
    std::atomic<bool> stalled{false};
    std::atomic<bool> on{true};
  };

 private:
  struct Threads;
  std::shared_ptr<State> state_;
  std::unique_ptr<Threads> threads_;
};

}  // namespace skiff::frame::test
