#include "lxd/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::lxd {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The configuration as loaded; a failure to load fails the test.
Config loadOrFail() {
  auto conf = loadConfig();
  if (!conf) {
    ADD_FAILURE() << conf.failure().message << ": " << conf.failure().cause.text;
    return {};
  }
  return std::move(conf).value();
}

std::string userHome() {
  passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_dir : "";
}

// Where the file is looked for: each case puts a file naming "marker" as its default
// remote at the place it expects, and checks that this is the file that was read.
TEST(LoadConfig, FindsTheFileFromTheEnvironment) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string expectedDir;
  };
  const Case cases[] = {
      {"LXD_CONF", {{"LXD_CONF", tmp / "conf"}, {"HOME", tmp / "home"}}, tmp / "conf"},
      {"LXD_CONF unclean", {{"LXD_CONF", tmp.path() + "//x/../conf/./"}}, tmp / "conf"},
      {"LXD_CONF with $NAME", {{"LXD_CONF", "$SKIFF_TEST_BASE/conf"}, {"SKIFF_TEST_BASE", tmp.path()}}, tmp / "conf"},
      {"LXD_CONF with ${NAME}", {{"LXD_CONF", "${SKIFF_TEST_BASE}/conf"}, {"SKIFF_TEST_BASE", tmp.path()}}, tmp / "conf"},
      {"empty LXD_CONF, HOME", {{"LXD_CONF", ""}, {"HOME", tmp / "home"}}, tmp / "home/.config/lxc"},
      {"HOME only", {{"LXD_CONF", std::nullopt}, {"HOME", tmp / "home"}}, tmp / "home/.config/lxc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.expectedDir + "/config.yml", "default-remote: marker\n");
    {
      ScopedEnv env(c.env);
      Config conf = loadOrFail();
      EXPECT_EQ(conf.defaultRemote, "marker");
      EXPECT_EQ(conf.configDir, c.expectedDir);
      EXPECT_EQ(conf.userAgent, "LXD 2.17");
    }
    std::filesystem::remove(c.expectedDir + "/config.yml");
  }
}

TEST(LoadConfig, WithoutLxdConfOrHomeUsesTheUserDatabase) {
  ScopedEnv env({{"LXD_CONF", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(loadOrFail().configDir, userHome() + "/.config/lxc");
}

void expectRemote(const Config& conf, const std::string& name, const Remote& expected) {
  auto found = conf.remotes.find(name);
  ASSERT_NE(found, conf.remotes.end()) << "no remote " << name;
  EXPECT_EQ(found->second.addr, expected.addr) << name;
  EXPECT_EQ(found->second.isPublic, expected.isPublic) << name;
  EXPECT_EQ(found->second.protocol, expected.protocol) << name;
}

const Remote kLocal{"unix://", false, ""};
const Remote kImages{"https://images.linuxcontainers.org", true, "simplestreams"};
const Remote kUbuntu{"https://cloud-images.ubuntu.com/releases", true, "simplestreams"};
const Remote kUbuntuDaily{"https://cloud-images.ubuntu.com/daily", true, "simplestreams"};

TEST(LoadConfig, WithoutAFileUsesTheBuiltInConfiguration) {
  TempDir tmp;
  ScopedEnv env({{"LXD_CONF", tmp / "absent"}});
  Config conf = loadOrFail();
  EXPECT_EQ(conf.defaultRemote, "local");
  EXPECT_EQ(conf.remotes.size(), 4u);
  expectRemote(conf, "local", kLocal);
  expectRemote(conf, "images", kImages);
  expectRemote(conf, "ubuntu", kUbuntu);
  expectRemote(conf, "ubuntu-daily", kUbuntuDaily);
  EXPECT_TRUE(conf.aliases.empty());
  EXPECT_EQ(conf.configDir, tmp / "absent");
  EXPECT_FALSE(std::filesystem::exists(tmp / "absent"));  // nothing is created
}

TEST(LoadConfig, LaysTheBuiltInRemotesOverTheFile) {
  TempDir tmp;
  writeFile(tmp / "config.yml", R"(default-remote: local
remotes:
  local: {addr: "unix:///elsewhere/unix.socket", public: false}
  ubuntu: {addr: "https://mirror.example", public: false, protocol: lxd}
  lab: {addr: "https://10.0.0.5:8443", public: false}
  images: {addr: "https://mirror.example/images", public: true}
aliases:
  ls: list -c n
)");
  ScopedEnv env({{"LXD_CONF", tmp.path()}});
  Config conf = loadOrFail();
  expectRemote(conf, "local", kLocal);
  expectRemote(conf, "ubuntu", kUbuntu);
  expectRemote(conf, "ubuntu-daily", kUbuntuDaily);
  expectRemote(conf, "lab", {"https://10.0.0.5:8443", false, ""});
  // Another image server under the name "images" is the user's own choice.
  expectRemote(conf, "images", {"https://mirror.example/images", true, ""});
  EXPECT_EQ(conf.remotes.size(), 5u);
  EXPECT_EQ(conf.aliases, (std::map<std::string, std::string>{{"ls", "list -c n"}}));
}

TEST(LoadConfig, SparseFilesGiveEmptyFields) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* defaultRemote;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"no remotes key", "default-remote: lab\n", "lab"},
      {"null remotes", "default-remote: lab\nremotes:\naliases:\n", "lab"},
      {"unknown keys are ignored", "default-remote: lab\nsomething: [1, 2]\n", "lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeFile(tmp / "config.yml", c.yaml);
    ScopedEnv env({{"LXD_CONF", tmp.path()}});
    Config conf = loadOrFail();
    EXPECT_EQ(conf.defaultRemote, c.defaultRemote);
    // Only the laid-over remotes; the built-in "images" comes only with the built-in configuration.
    EXPECT_EQ(conf.remotes.size(), 3u);
    expectRemote(conf, "local", kLocal);
    EXPECT_EQ(conf.remotes.count("images"), 0u);
    EXPECT_TRUE(conf.aliases.empty());
    EXPECT_EQ(conf.configDir, tmp.path());
  }
}

TEST(LoadConfig, BringsAnOldImagesEntryUpToDateOnDisk) {
  TempDir tmp;
  writeFile(tmp / "config.yml", R"(default-remote: lab
remotes:
  images:
    addr: https://images.linuxcontainers.org
    public: true
    protocol: lxd
  lab:
    addr: https://10.0.0.5:8443
    public: false
aliases:
  ll: list
)");
  ScopedEnv env({{"LXD_CONF", tmp.path()}});
  Config conf = loadOrFail();
  expectRemote(conf, "images", kImages);

  // The file now says the same as the configuration in memory, laid-over remotes included.
  YAML::Node written = YAML::LoadFile(tmp / "config.yml");
  EXPECT_EQ(written["default-remote"].as<std::string>(), "lab");
  EXPECT_EQ(written["remotes"]["images"]["protocol"].as<std::string>(), "simplestreams");
  EXPECT_TRUE(written["remotes"]["images"]["public"].as<bool>());
  EXPECT_EQ(written["remotes"]["lab"]["addr"].as<std::string>(), "https://10.0.0.5:8443");
  EXPECT_FALSE(written["remotes"]["lab"]["public"].as<bool>());
  EXPECT_FALSE(written["remotes"]["lab"]["protocol"]);  // left out when empty
  EXPECT_EQ(written["remotes"]["local"]["addr"].as<std::string>(), "unix://");
  EXPECT_EQ(written["remotes"]["ubuntu"]["addr"].as<std::string>(), kUbuntu.addr);
  EXPECT_EQ(written["remotes"]["ubuntu-daily"]["addr"].as<std::string>(), kUbuntuDaily.addr);
  EXPECT_EQ(written["aliases"]["ll"].as<std::string>(), "list");

  // Loading the rewritten file gives the same configuration and leaves it alone.
  auto before = test::readFile(tmp / "config.yml");
  Config again = loadOrFail();
  EXPECT_EQ(again.defaultRemote, "lab");
  EXPECT_EQ(again.remotes.size(), conf.remotes.size());
  EXPECT_EQ(again.aliases, conf.aliases);
  EXPECT_EQ(test::readFile(tmp / "config.yml"), before);
}

// YAML holds only Unicode text: the written form of bytes that are no UTF-8 (in a quoted
// text, which the emitter writes with U+FFFD) would come back changed, so such a file is corrected in memory only and stays as it is on disk.
TEST(LoadConfig, LeavesAFileAloneThatWouldNotComeBackTheSame) {
  TempDir tmp;
  const std::string text =
      "default-remote: lab\nremotes:\n  images:\n    addr: https://images.linuxcontainers.org\n"
      "    public: true\n  lab:\n    addr: https://10.0.0.5:8443\naliases:\n  \"l\xee: x\": list\n";
  writeFile(tmp / "config.yml", text);
  ScopedEnv env({{"LXD_CONF", tmp.path()}});
  Config conf = loadOrFail();
  expectRemote(conf, "images", kImages);
  EXPECT_EQ(conf.aliases.at("l\xee: x"), "list");
  EXPECT_EQ(test::readFile(tmp / "config.yml"), text);
}

}  // namespace
}  // namespace skiff::lxd
