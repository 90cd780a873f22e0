#include "lxd/proxy.hpp"

#include <gtest/gtest.h>

#include "../support/scoped_env.hpp"

namespace skiff::lxd {
namespace {

TEST(ProxyFor, AppliesNoProxyAndTheLoopbackRule) {
  struct Case {
    const char* host;
    const char* port;
    const char* httpsProxy;
    const char* noProxy;
    const char* expected;
  };
  const Case cases[] = {
      {"lxd.example", "8443", "", "", ""},
      {"lxd.example", "8443", "http://proxy.example:3128", "", "proxy.example:3128"},
      {"lxd.example", "8443", "proxy.example:3128", "", "proxy.example:3128"},
      {"lxd.example", "8443", "http://user:secret@proxy.example:3128/", "", "proxy.example:3128"},
      {"lxd.example", "8443", "http://proxy.example", "", "proxy.example:80"},
      {"lxd.example", "8443", "http://[fd00::1]:3128", "", "[fd00::1]:3128"},
      // Never through a proxy: loopback and localhost.
      {"127.0.0.1", "8443", "proxy.example:3128", "", ""},
      {"127.8.9.10", "8443", "proxy.example:3128", "", ""},
      {"::1", "8443", "proxy.example:3128", "", ""},
      {"localhost", "8443", "proxy.example:3128", "", ""},
      {"LocalHost", "8443", "proxy.example:3128", "", ""},
      // NO_PROXY entries.
      {"lxd.example", "8443", "proxy.example:3128", "*", ""},
      {"lxd.example", "8443", "proxy.example:3128", "other.example, lxd.example", ""},
      {"LXD.example", "8443", "proxy.example:3128", "lxd.EXAMPLE", ""},
      {"a.lxd.example", "8443", "proxy.example:3128", "lxd.example", ""},
      {"a.lxd.example", "8443", "proxy.example:3128", ".lxd.example", ""},
      {"lxd.example", "8443", "proxy.example:3128", ".lxd.example", "proxy.example:3128"},
      {"badlxd.example", "8443", "proxy.example:3128", "lxd.example", "proxy.example:3128"},
      {"lxd.example", "8443", "proxy.example:3128", "lxd.example:8443", ""},
      {"lxd.example", "8443", "proxy.example:3128", "lxd.example:443", "proxy.example:3128"},
      {"10.1.2.3", "8443", "proxy.example:3128", "10.1.2.3", ""},
      {"10.1.2.3", "8443", "proxy.example:3128", "10.0.0.0/8", ""},
      {"11.1.2.3", "8443", "proxy.example:3128", "10.0.0.0/8", "proxy.example:3128"},
      {"fd00::5", "8443", "proxy.example:3128", "fd00::/16", ""},
      {"lxd.example", "8443", "proxy.example:3128", " , ", "proxy.example:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(c.host, c.port, c.httpsProxy, c.noProxy), c.expected)
        << c.host << ":" << c.port << " proxy=" << c.httpsProxy << " no_proxy=" << c.noProxy;
  }
}

TEST(ProxyFromEnvironment, PrefersUpperCaseAndFallsBackToLowerCase) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:2"}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}},
       "upper:1"},
      {{{"HTTPS_PROXY", std::nullopt}, {"https_proxy", "lower:2"}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}},
       "lower:2"},
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"no_proxy", "lxd.example"}},
       ""},
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", std::nullopt}, {"NO_PROXY", "other"}, {"no_proxy", "lxd.example"}},
       "upper:1"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env(c.env);
    EXPECT_EQ(proxyFromEnvironment("lxd.example", "8443"), c.expected);
  }
}

}  // namespace
}  // namespace skiff::lxd
