#pragma once
// The backup service as a caller sees it: skiffd run against the real LXD daemon, with a
// destination folder (its own, or one that outlives it) and the job requests of its HTTP API.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http_client.hpp"
#include "log_capture.hpp"
#include "skiffd.hpp"
#include "temp_dir.hpp"

namespace skiff::test {

// A job's JSON body running `script` with sh -c.
std::string jobBody(const std::string& name, const std::string& script, boost::json::array profiles = {"default"},
                    bool ephemeral = false, boost::json::object environment = {});

class BackupService {
 public:
  // Starts skiffd with an empty lxc configuration folder, a fresh destination folder and a
  // free port; `lxdDir`, when set, becomes LXD_DIR. Waits until it listens.
  // `settings` are laid over the environment last (METRICS_ADDRESS, MANIFEST, ...).
  using Settings = std::map<std::string, std::string>;
  explicit BackupService(std::optional<std::string> lxdDir = std::nullopt, const Settings& settings = {});
  // Over an lxc configuration folder and a destination of the caller's, which outlive the
  // service: a restart finds what it left.
  BackupService(const TempDir& conf, const TempDir& dest, std::optional<std::string> lxdDir = std::nullopt,
                const Settings& settings = {});
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  const std::string& destination() const { return dest_.path(); }
  unsigned short port() const { return port_; }
  bool running() { return skiffd_.running(); }
  // The process itself, for signals and its exit.
  Skiffd& process() { return skiffd_; }
  // Whether the job list answers 200.
  bool answers() const { return httpRequest(port_, "GET", "/backup/list").status == 200; }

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
  // Waits (a minute unless told) for a line of the request that contains `needle`.
  bool waitForLine(const std::string& reqId, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return skiffd_.waitForLine(reqId, needle, limit);
  }
  // Empties the destination folder (files of earlier jobs would clash by name).
  void clearDestination() const;

 private:
  BackupService(std::unique_ptr<TempDir> ownConf, std::unique_ptr<TempDir> ownDest, std::optional<std::string> lxdDir,
                const Settings& settings);
  void waitUntilListening();

  std::unique_ptr<TempDir> ownConf_, ownDest_;  // when the service brings its own
  const TempDir& conf_;
  const TempDir& dest_;
  unsigned short port_;
  Skiffd skiffd_;
};

}  // namespace skiff::test
