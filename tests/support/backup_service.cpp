/*
 * Runs a real skiffd process for a test and talks to it over HTTP. Construction settles the
 * directories, picks a free port, builds the environment, starts the process and returns only once
 * the port is listening, so a test can send requests at once. The directories are either made here
 * and owned by the object, or lent by the caller, which lets several processes in turn work on the
 * same ones. Requests then go to that port, and outcomes are fetched by polling.
 */
#include "backup_service.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace skiff::test {
namespace {

// Later layers overwrite earlier ones: the base environment, then lxdDir, then settings. An
// LXD_DIR given in settings therefore wins over the lxdDir argument.
std::map<std::string, std::string> serviceEnv(const TempDir& conf, const TempDir& dest, unsigned short port,
                                              const std::optional<std::string>& lxdDir,
                                              const BackupService::Settings& settings) {
  auto env = skiffdEnv(conf, dest, port);
  if (lxdDir) env["LXD_DIR"] = *lxdDir;
  for (const auto& [name, value] : settings) env[name] = value;
  return env;
}

}  // namespace

// The script travels as a single argument to sh -c, so the shell alone interprets it; serialize
// takes care of the JSON escaping.
std::string jobBody(const std::string& name, const std::string& script, boost::json::array profiles, bool ephemeral,
                    boost::json::object environment) {
  boost::json::object job{{"Name", name},
                          {"Command", boost::json::array{"sh", "-c", script}},
                          {"Profiles", std::move(profiles)},
                          {"Ephemeral", ephemeral},
                          {"Environment", std::move(environment)}};
  return boost::json::serialize(job);
}

BackupService::BackupService(std::optional<std::string> lxdDir, const Settings& settings)
    : BackupService(std::make_unique<TempDir>("skiffd-conf-"), std::make_unique<TempDir>("skiffd-dest-"),
                    std::move(lxdDir), settings) {}

// conf_ and dest_ dereference the owned pointers, and skiffd_ needs both and the port. Members are
// initialised in the order the class declares them, not the order written here, so that
// declaration order must be kept.
BackupService::BackupService(std::unique_ptr<TempDir> ownConf, std::unique_ptr<TempDir> ownDest,
                             std::optional<std::string> lxdDir, const Settings& settings)
    : ownConf_(std::move(ownConf)),
      ownDest_(std::move(ownDest)),
      conf_(*ownConf_),
      dest_(*ownDest_),
      port_(freePort()),
      skiffd_(serviceEnv(conf_, dest_, port_, lxdDir, settings), true) {
  waitUntilListening();
}

BackupService::BackupService(const TempDir& conf, const TempDir& dest, std::optional<std::string> lxdDir,
                             const Settings& settings)
    : conf_(conf), dest_(dest), port_(freePort()), skiffd_(serviceEnv(conf_, dest_, port_, lxdDir, settings), true) {
  waitUntilListening();
}

// Called last in both constructors; the exception means no test ever holds a service that failed
// to listen, and it carries the log to show why.
void BackupService::waitUntilListening() {
  if (!skiffd_.waitListening(port_)) throw std::runtime_error("skiffd did not come up: " + skiffd_.log());
}

// A status other than 200 gives an empty list, the same as a service without jobs.
std::vector<std::string> BackupService::list() const {
  std::vector<std::string> ids;
  Reply r = httpRequest(port_, "GET", "/backup/list");
  if (r.status != 200) return ids;
  boost::json::value parsed = boost::json::parse(r.body);
  for (auto& v : parsed.as_array()) ids.emplace_back(v.as_string());
  return ids;
}

// 423 means the job is still going. A 404 before any 423 is taken as not known yet and polled
// again, while one after a 423 ends the wait. So 404, 423, 200 returns the 200 with sawLocked
// true, and 423, 404 returns the 404. At the limit the last reply is returned, so callers must
// check its status.
Reply BackupService::waitForOutcome(const std::string& id, bool* sawLocked, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool seenLocked = false;
  Reply r;
  while (std::chrono::steady_clock::now() < deadline) {
    r = status(id);
    if (r.status == 423) seenLocked = true;
    if (r.status != 423 && r.status != 404) break;
    if (r.status == 404 && seenLocked) break;  // gone: someone else collected it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (sawLocked) *sawLocked = seenLocked;
  return r;
}

// Removes the entries but keeps the directory itself, which the running service still uses as its
// destination.
void BackupService::clearDestination() const {
  for (auto& e : std::filesystem::directory_iterator(dest_.path())) std::filesystem::remove_all(e.path());
}

}  // namespace skiff::test
