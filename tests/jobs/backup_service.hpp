#pragma once
// The backup service as a caller sees it: skiffd run against the real LXD daemon, with a
// destination folder of its own and the job requests of its HTTP API.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/http_client.hpp"
#include "../support/log_capture.hpp"
#include "../support/skiffd.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::jobs::test {

using skiff::test::httpRequest;
using skiff::test::lineIndex;
using skiff::test::Reply;

class BackupService {
 public:
  // Starts skiffd with an empty lxc configuration folder, a fresh destination folder and a
  // free port; `lxdDir`, when set, becomes LXD_DIR. Waits until it listens.
  explicit BackupService(std::optional<std::string> lxdDir = std::nullopt);
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  const std::string& destination() const { return dest_.path(); }
  unsigned short port() const { return port_; }
  bool running() { return skiffd_.running(); }

  Reply post(const std::string& body) const { return httpRequest(port_, "POST", "/backup", body); }
  Reply status(const std::string& id) const { return httpRequest(port_, "GET", "/backup", "", {{"Request-Id", id}}); }
  std::vector<std::string> list() const;

  // Polls the job until it answers neither 423 nor 404 (a fresh job may answer 404 for a
  // moment). Gives the final answer; records whether 423 was seen.
  Reply waitForOutcome(const std::string& id, bool* sawLocked = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(240)) const;

  // Everything skiffd wrote on standard error so far, and the lines naming one request.
  std::string log() const { return skiffd_.log(); }
  std::vector<std::string> linesOf(const std::string& reqId) const { return skiffd_.linesOf(reqId); }
  // Waits up to a minute for a line of the request that contains `needle`.
  bool waitForLine(const std::string& reqId, const std::string& needle) const {
    return skiffd_.waitForLine(reqId, needle);
  }
  // Empties the destination folder (files of earlier jobs would clash by name).
  void clearDestination() const;

 private:
  skiff::test::TempDir conf_{"skiffd-conf-"};
  skiff::test::TempDir dest_{"skiffd-dest-"};
  unsigned short port_;
  skiff::test::Skiffd skiffd_;
};

}  // namespace skiff::jobs::test
