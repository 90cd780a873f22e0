#pragma once
// The lxc client configuration (config.yml) and how it is found.

#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace skiff::lxd {

struct Remote {
  std::string addr;
  bool isPublic = false;
  std::string protocol;  // left out of the file when empty

  bool operator==(const Remote&) const = default;
};

struct Config {
  std::string defaultRemote;
  std::map<std::string, Remote> remotes;
  std::map<std::string, std::string> aliases;

  std::string configDir;  // the directory that holds config.yml
  std::string userAgent;  // "LXD 2.17"

  bool operator==(const Config&) const = default;
};

// Why setting the LXD client up failed: the message of the fatal line the service writes
// for it, and the failure its "error" field names.
struct SetupFailure {
  const char* message;
  Failure cause;
};

// Finds, reads and brings up to date the configuration.
Result<Config, SetupFailure> loadConfig();

// The text of a config.yml decoded, with the remotes that always win laid over it.
// `rewrite` is set when the text names the image server in an old form that the file
// should be brought up to date from (with encodeConfig).
Result<Config> parseConfig(const std::string& text, bool& rewrite);
// The file form of a configuration, as it is written back; none when that form would not
// load back to the same configuration (YAML holds only Unicode text: a name or value with
// bytes that are no UTF-8 would come back changed).
std::optional<std::string> encodeConfig(const Config& conf);

// Reads a (small) file of the configuration directory whole.
Result<std::string> readConfigFile(const std::string& path);

}  // namespace skiff::lxd
