#pragma once
// The skiffd binary under test, run as its own process against the real LXD daemon, and
// a plain HTTP client to talk to it over loopback.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/child_process.hpp"

namespace skiff::jobs::test {

struct Reply {
  int status = 0;  // 0 when the request could not be made
  std::string requestId;
  std::string body;
};

// One request to 127.0.0.1:port; a new connection each time.
Reply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& requestIdHeader = "");

class Skiffd {
 public:
  // Starts skiffd with an empty lxc configuration folder, a fresh destination folder and a
  // free port; `lxdDir`, when set, becomes LXD_DIR. Waits until it answers.
  explicit Skiffd(std::optional<std::string> lxdDir = std::nullopt);
  ~Skiffd();
  Skiffd(const Skiffd&) = delete;
  Skiffd& operator=(const Skiffd&) = delete;

  const std::string& destination() const { return destination_; }
  int port() const { return port_; }
  bool running() const { return process_->running(); }

  Reply post(const std::string& body) const { return httpRequest(port_, "POST", "/backup", body); }
  Reply status(const std::string& id) const { return httpRequest(port_, "GET", "/backup", "", id); }
  std::vector<std::string> list() const;

  // Polls the job until it answers neither 423 nor 404 (a fresh job may answer 404 for a
  // moment). Gives the final answer; records whether 423 was seen.
  Reply waitForOutcome(const std::string& id, bool* sawLocked = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(240)) const;

  // Everything skiffd wrote on standard error so far, and the lines naming one request.
  std::string log() const;
  std::vector<std::string> linesOf(const std::string& reqId) const;
  // Waits up to a minute for a line of the request that contains `needle`.
  bool waitForLine(const std::string& reqId, const std::string& needle) const;
  // Empties the destination folder (files of earlier jobs would clash by name).
  void clearDestination() const;

 private:
  std::string home_;  // holds conf/, dest/ and stderr
  std::string destination_;
  int port_ = 0;
  std::unique_ptr<skiff::test::ChildProcess> process_;
};

// Forwards connections on a Unix socket to another one, and can be switched off and on: it
// makes the daemon unreachable for one skiffd without disturbing anyone else.
class FaultProxy {
 public:
  FaultProxy(std::string listenPath, std::string upstreamPath);
  ~FaultProxy();
  void start();
  // Closes the listener and every forwarded connection; new connections are refused.
  void stop();

 private:
  struct State;
  State* state_;
};

// Index of the first line that contains `needle`, or -1.
int lineIndex(const std::vector<std::string>& lines, const std::string& needle, int from = 0);

}  // namespace skiff::jobs::test
