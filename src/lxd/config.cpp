#include "lxd/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/result.hpp"
#include "base/path.hpp"
#include "base/wire_texts.hpp"

namespace skiff::lxd {
namespace {

constexpr const char* kClientVersion = "2.17";
constexpr const char* kImagesAddr = "https://images.linuxcontainers.org";
constexpr const char* kSimplestreams = "simplestreams";
// Configurations and certificates are a few kilobytes; a bound keeps a stray device or
// huge file from taking the memory.
constexpr std::size_t kMaxFileSize = 16 << 20;

const Remote kLocalRemote{"unix://", false, ""};
const Remote kImagesRemote{kImagesAddr, true, kSimplestreams};
const Remote kUbuntuRemote{"https://cloud-images.ubuntu.com/releases", true, kSimplestreams};
const Remote kUbuntuDailyRemote{"https://cloud-images.ubuntu.com/daily", true, kSimplestreams};

// The remotes that always win over a file's entries of the same name ("images" is
// only brought up to date, see loadFile).
void layOverStaticRemotes(std::map<std::string, Remote>& remotes) {
  remotes["local"] = kLocalRemote;
  remotes["ubuntu"] = kUbuntuRemote;
  remotes["ubuntu-daily"] = kUbuntuDailyRemote;
}

Config builtinConfig() {
  Config conf;
  conf.defaultRemote = "local";
  // Set here because layOverStaticRemotes leaves "images" alone; a file without that entry gets
  // none.
  conf.remotes["images"] = kImagesRemote;
  layOverStaticRemotes(conf.remotes);
  return conf;
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Replaces $NAME and ${NAME} by the variable's value (empty when unset). A "$" that
// starts no reference stays as it is.
std::string expandEnv(std::string_view text) {
  // getenv needs a terminated string, which a view into the middle of the text is not, hence the
  // copy.
  auto value = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A "$" at the very end is copied as it is; the test also keeps text[i + 1] below in range.
    if (c != '$' || i + 1 == text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      // In "${LXD}/a" the brace closes at 5, so the name is the 3 characters from 2 and reading
      // goes on at 6. "${}" and an unclosed "${" fail this test and fall through to the plain copy
      // of the "$".
      if (close != std::string_view::npos && close > i + 2) {
        out += value(text.substr(i + 2, close - i - 2));
        i = close + 1;
        continue;
      }
    } else {
      std::size_t end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      // For "$HOME/x" `end` stops at 5 and the name is the 4 characters from 1. The value goes
      // straight to `out`, so a "$" inside it is not expanded again.
      if (end > i + 1) {
        out += value(text.substr(i + 1, end - i - 1));
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

Result<std::string> currentUserHome() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 is then the first try.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles up to 1 MiB, where the same error is
    // reported as a failure instead of looping on.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns its error code directly, so errno is not consulted. A zero code with no
    // entry found means the user is unknown.
    if (rc != 0) return fail(wire::userLookupFailed(uid, std::strerror(rc)));
    if (found == nullptr) return fail(wire::unknownUser(uid));
    // pw_dir points into `buffer`, which ends with this function, so the text is copied out.
    return std::string(found->pw_dir);
  }
}

// LXD_CONF is taken as the directory itself, while HOME and the user database only give the base
// for ".config/lxc". A variable set to nothing counts as unset, and the database is asked only
// when neither variable helps.
Result<std::string> configDirectory() {
  if (const char* conf = std::getenv("LXD_CONF"); conf && *conf) return std::string(conf);
  if (const char* home = std::getenv("HOME"); home && *home) return joinPath({home, ".config", "lxc"});
  auto home = currentUserHome();
  if (!home) return home.failure();
  return joinPath({*home, ".config", "lxc"});
}

std::string scalarText(const YAML::Node& node, const char* what) {
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) throw std::runtime_error(wire::notAScalar(what));
  return node.Scalar();
}

Remote decodeRemote(const std::string& name, const YAML::Node& node) {
  Remote remote;
  if (node.IsNull()) return remote;
  if (!node.IsMap()) throw std::runtime_error(wire::remoteNotAMapping(name));
  remote.addr = scalarText(node["addr"], "addr");
  if (auto isPublic = node["public"]; isPublic && !isPublic.IsNull()) remote.isPublic = isPublic.as<bool>();
  remote.protocol = scalarText(node["protocol"], "protocol");
  return remote;
}

// Decodes into a configuration that starts out empty: absent keys stay empty.
Config decodeConfig(const std::string& text) {
  Config conf;
  YAML::Node root = YAML::Load(text);
  if (root.IsNull()) return conf;
  if (!root.IsMap()) throw std::runtime_error(wire::documentNotAMapping);

  conf.defaultRemote = scalarText(root["default-remote"], "default-remote");
  if (auto remotes = root["remotes"]; remotes && !remotes.IsNull()) {
    if (!remotes.IsMap()) throw std::runtime_error(wire::notAMapping("remotes"));
    for (const auto& entry : remotes) {
      auto name = scalarText(entry.first, "remote name");
      conf.remotes[name] = decodeRemote(name, entry.second);
    }
  }
  if (auto aliases = root["aliases"]; aliases && !aliases.IsNull()) {
    if (!aliases.IsMap()) throw std::runtime_error(wire::notAMapping("aliases"));
    for (const auto& entry : aliases) conf.aliases[scalarText(entry.first, "alias")] = scalarText(entry.second, "alias");
  }
  return conf;
}

Result<Config> loadFile(const std::string& path) {
  auto text = readConfigFile(path);
  if (!text) return fail(wire::unreadableConfigFile(text.failure().text));
  bool rewrite = false;
  auto conf = parseConfig(*text, rewrite);
  // The client still works from the corrected copy in memory, so a failed or skipped
  // write is harmless; a file that would not load back the same is left as it is.
  if (conf && rewrite) {
    // What gets written is the merged configuration, fixed remotes included, and not the original
    // text with one entry edited.
    if (auto text = encodeConfig(*conf)) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << *text;
    }
  }
  return conf;
}

}  // namespace

Result<Config> parseConfig(const std::string& text, bool& rewrite) {
  // Reset first, so that a failed decode also leaves it false.
  rewrite = false;
  Config conf;
  try {
    conf = decodeConfig(text);
  } catch (const std::exception& e) {
    return fail(wire::undecodableConfig(e.what()));
  }
  layOverStaticRemotes(conf.remotes);

  // Configurations written by old clients name the image server without its protocol.
  if (auto images = conf.remotes.find("images");
      images != conf.remotes.end() && images->second.addr == kImagesAddr && images->second.protocol != kSimplestreams) {
    // The whole entry is replaced, the public flag too. An "images" entry with the known address
    // and no protocol becomes public with "simplestreams"; one with another address is left alone.
    // Parsing the corrected form finds nothing more to change.
    images->second = kImagesRemote;
    rewrite = true;
  }
  return conf;
}

std::optional<std::string> encodeConfig(const Config& conf) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "default-remote" << YAML::Value << conf.defaultRemote;
  // Empty tables as "{}" on the key's own line.
  auto table = [&](bool empty) -> YAML::Emitter& { return empty ? out << YAML::Flow : out; };
  out << YAML::Key << "remotes" << YAML::Value;
  table(conf.remotes.empty()) << YAML::BeginMap;
  for (const auto& [name, remote] : conf.remotes) {
    out << YAML::Key << name << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "addr" << YAML::Value << remote.addr;
    out << YAML::Key << "public" << YAML::Value << remote.isPublic;
    // Leaving the key out loses nothing, as an absent protocol decodes to empty.
    if (!remote.protocol.empty()) out << YAML::Key << "protocol" << YAML::Value << remote.protocol;
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  out << YAML::Key << "aliases" << YAML::Value;
  table(conf.aliases.empty()) << YAML::BeginMap;
  for (const auto& [alias, target] : conf.aliases) out << YAML::Key << alias << YAML::Value << target;
  out << YAML::EndMap;
  out << YAML::EndMap;
  std::string text = std::string(out.c_str()) + "\n";
  // The emitter replaces what is no UTF-8: a file written from that would lose the bytes.
  bool rewrite = false;
  auto back = parseConfig(text, rewrite);
  // The comparison covers configDir and userAgent, which are not written and come back empty.
  // `conf` must therefore not have them set yet, or the result is none every time. The same holds
  // for a `conf` that lacks the fixed remotes, since parsing adds them.
  if (!out.good() || !back || *back != conf) return std::nullopt;
  return text;
}

Result<std::string> readConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wire::openFailed(path, std::strerror(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      int error = errno;
      ::close(fd);
      return fail(wire::readFailed(path, std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory exceeds the bound by at most one buffer of 8192 bytes; a
    // file of exactly 16 MiB still passes.
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      return fail(wire::readFailed(path, wire::fileTooLarge));
    }
  }
  ::close(fd);
  return text;
}

Result<Config, SetupFailure> loadConfig() {
  auto dir = configDirectory();
  if (!dir) return SetupFailure{wire::unableToGetUser, dir.failure()};
  // Expansion runs on the joined path, so an LXD_CONF holding "$HOME/lxc" is resolved as well.
  auto path = expandEnv(joinPath({*dir, "config.yml"}));

  Config conf;
  struct stat info{};
  // Only a missing file selects the built-in configuration. After another stat error loadFile is
  // still tried, so that opening the file reports the reason.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    conf = builtinConfig();
  } else {
    auto loaded = loadFile(path);
    if (!loaded) return SetupFailure{wire::unableToLoadConfig, loaded.failure()};
    conf = std::move(loaded).value();
  }
  // These two are filled in last because encodeConfig, called within loadFile, needs them empty.
  conf.configDir = dirPath(path);
  conf.userAgent = std::string("LXD ") + kClientVersion;
  return conf;
}

}  // namespace skiff::lxd
