#pragma once
// The real peers that scripts/peers-up.sh brings up, as the tests reach them.

#include <string>

namespace skiff::test {

// Folder with client.crt, client.key and server.crt (SKIFF_LAB_DIR, default /var/tmp/skiff-lab).
std::string labDir();
// The daemon's Unix socket.
std::string lxdSocket();
// The busybox image alias that test containers are launched from.
std::string imageAlias();
// The skiffd binary under test (set by CTest).
std::string skiffdPath();

// `s` in single quotes, safe as one word of a shell command.
std::string shellQuote(const std::string& s);
// Runs a shell command; gives its standard output and sets `status` to its exit status.
std::string shell(const std::string& command, int* status = nullptr);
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
  // Runs `sh -c script` inside the container; gives its standard output.
  std::string exec(const std::string& script, int* status = nullptr) const;

 private:
  std::string name_;
};

// Force-deletes every container whose name starts with `prefix` (copies a test caused).
void deleteContainersWithPrefix(const std::string& prefix);

}  // namespace skiff::test
