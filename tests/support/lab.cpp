/*
 * Finds the lab's daemon and files through environment variables with defaults, and drives the
 * daemon by running `lxc` command lines. shell() runs any command once, lxc() adds a time limit
 * and one repeat, and ScratchContainer and the cleanup build on both. Names and scripts go through
 * shellQuote() before they join a command line.
 */
#include "lab.hpp"
#include "container_state.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace skiff::test {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

std::string labDir() { return envOr("SKIFF_LAB_DIR", "/var/tmp/skiff-lab"); }
std::string lxdDir() { return envOr("LXD_DIR", labDir() + "/lxd"); }
std::string lxdSocket() { return lxdDir() + "/unix.socket"; }
std::string lxdHttpsAddress() { return envOr("SKIFF_LXD_HTTPS", "127.0.0.1:8444"); }
std::string lxdHttpsHost() {
  std::string a = lxdHttpsAddress();
  return a.substr(0, a.rfind(':'));
}
std::string lxdHttpsPort() {
  std::string a = lxdHttpsAddress();
  return a.substr(a.rfind(':') + 1);
}

namespace {
// The `lxc` calls of a test run outside scripts/test.sh still reach the lab's daemon, never
// the machine's, and never read the user's client configuration.
const bool labEnvironment = [] {
  ::setenv("LXD_DIR", lxdDir().c_str(), 0);
  ::setenv("LXD_CONF", (labDir() + "/lxc-conf").c_str(), 0);
  // The value only gives the constant something to hold; the calls above matter, and their final 0
  // keeps a variable that is already set.
  return true;
}();
}  // namespace
std::string imageAlias() { return envOr("SKIFF_IMAGE", "skiff-busybox"); }
std::string skiffdPath() { return envOr("SKIFFD", "skiffd"); }

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Only standard output is captured, so callers that want error text add 2>&1 to the command.
// Throws when popen fails; a command that fails shows only in `status`.
std::string shell(const std::string& command, int* status) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::string out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Waits for the command to end; one ended by a signal is reported as -1.
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string lxc(const std::string& args, int* status) {
  const std::string command = "timeout 60 lxc " + args;
  int ran = 0;
  std::string out = shell(command, &ran);
  // `timeout` exits with 124 when it had to end the command. Only that is repeated, and the second
  // run's output and status replace the first's; other failures go straight back to the caller.
  if (ran == 124) out = shell(command, &ran);
  if (status) *status = ran;
  return out;
}

std::string uniqueName(const std::string& prefix) {
  // Each thread seeds its own generator, so no lock is needed. The mask below keeps 32 bits, at
  // most eight hex digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << prefix << std::hex << (rng() & 0xffffffffull);
  return s.str();
}

ScratchContainer::ScratchContainer(const std::string& prefix) : name_(uniqueName(prefix)) {
  int status = 0;
  // Not sent through lxc(), because a repeated launch would find the name taken if the first had
  // already created the container; after a timeout it is started instead.
  std::string out = shell("timeout 60 lxc launch " + shellQuote(imageAlias()) + " " + shellQuote(name_) + " 2>&1", &status);
  // A client that missed the launch's end (see lxc()): the container may be up all the same.
  if (status == 124) out = lxc("start " + shellQuote(name_) + " 2>&1", &status);
  // Starting a container that already runs fails, so the daemon's own view of its state decides. A
  // failure that remains is recorded without throwing, so the object still exists and its
  // destructor still deletes.
  if (status != 0 && containerState(name_) == "RUNNING") status = 0;
  if (status != 0) ADD_FAILURE() << "lxc launch " << name_ << ": " << out;
}

ScratchContainer::~ScratchContainer() { lxc("delete --force " + shellQuote(name_) + " >/dev/null 2>&1"); }

std::string ScratchContainer::exec(const std::string& script, int* status) const {
  // The script is quoted for the host's shell, which strips that layer and passes it as one
  // argument to the container's sh.
  return lxc("exec " + shellQuote(name_) + " -- sh -c " + shellQuote(script), status);
}

// The match is on the start of the name, so an empty prefix would select every container.
void deleteContainersWithPrefix(const std::string& prefix) {
  std::string names = shell("lxc list --format csv -c n");
  std::istringstream lines(names);
  for (std::string name; std::getline(lines, name);)
    if (name.rfind(prefix, 0) == 0) lxc("delete --force " + shellQuote(name) + " >/dev/null 2>&1");
}

std::map<std::string, std::uintmax_t> execOutputOnHost(const std::string& container) {
  std::map<std::string, std::uintmax_t> files;
  // The error code keeps a missing or unreadable folder from throwing; the listing just ends with
  // what was found so far.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(lxdDir() + "/logs/" + container, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("exec_", 0) != 0) continue;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(it->path(), sizeError);
    files[name] = sizeError ? 0 : size;  // deleted between the listing and the look
  }
  return files;
}

}  // namespace skiff::test
