#pragma once
// The real peers that scripts/peers-up.sh brings up, as the tests reach them.

#include <cstdint>
#include <map>
#include <string>

namespace skiff::test {

// Folder with client.crt, client.key and server.crt (SKIFF_LAB_DIR, default /var/tmp/skiff-lab).
std::string labDir();
// The private test daemon that scripts/peers-up.sh starts: its folder (LXD_DIR, default
// <lab>/lxd), its Unix socket, and its HTTPS address (SKIFF_LXD_HTTPS, default 127.0.0.1:8444).
std::string lxdDir();
std::string lxdSocket();
std::string lxdHttpsHost();
std::string lxdHttpsPort();
std::string lxdHttpsAddress();
// The busybox image alias that test containers are launched from.
std::string imageAlias();
// The skiffd binary under test (set by CTest).
std::string skiffdPath();

// `s` in single quotes, safe as one word of a shell command.
std::string shellQuote(const std::string& s);
// Runs a shell command; gives its standard output and sets `status` to its exit status.
std::string shell(const std::string& command, int* status = nullptr);
// Runs `lxc ARGS` (a state change or a deletion: safe to ask twice); gives its output. The lxc
// client waits for the operation's end on the daemon's events, which can miss it, and then
// waits for good: a call that has waited a minute is given up and asked once more.
std::string lxc(const std::string& args, int* status = nullptr);
// A name no other test run uses: prefix plus random hex.
std::string uniqueName(const std::string& prefix);

// A running container made for one test from the busybox image, deleted (forced) at scope end.
class ScratchContainer {
 public:
  explicit ScratchContainer(const std::string& prefix);
  ~ScratchContainer();
  ScratchContainer(const ScratchContainer&) = delete;
  ScratchContainer& operator=(const ScratchContainer&) = delete;

  const std::string& name() const { return name_; }
  // Runs `sh -c script` inside the container; gives its standard output. The script must be
  // safe to run twice: it goes through lxc(), which asks again after a minute.
  std::string exec(const std::string& script, int* status = nullptr) const;

 private:
  std::string name_;
};

// Force-deletes every container whose name starts with `prefix` (copies a test caused).
void deleteContainersWithPrefix(const std::string& prefix);

// The exec output the daemon has recorded for a container and still holds on the host (the
// exec_* files of its log folder): each file's name and size.
std::map<std::string, std::uintmax_t> execOutputOnHost(const std::string& container);

}  // namespace skiff::test
