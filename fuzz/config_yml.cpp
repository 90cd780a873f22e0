// Loading config.yml from its text.
//
// Properties: no exception gets out and a failure has a text; loading the same text twice
// gives the same configuration; and the form written back (when the image server is brought
// up to date) loads again to the very configuration it was written from, without asking for
// another rewrite, so a rewrite never changes or loses a remote or alias; the form is
// refused only for a configuration with text that is no UTF-8, which YAML cannot hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "lxd/config.hpp"

namespace {

using skiff::lxd::Config;

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

bool same(const Config& a, const Config& b) {
  if (a.defaultRemote != b.defaultRemote || a.aliases != b.aliases || a.remotes.size() != b.remotes.size())
    return false;
  for (auto i = a.remotes.begin(), j = b.remotes.begin(); i != a.remotes.end(); ++i, ++j) {
    if (i->first != j->first || i->second.addr != j->second.addr || i->second.isPublic != j->second.isPublic ||
        i->second.protocol != j->second.protocol)
      return false;
  }
  return true;
}

bool allUtf8(const Config& c) {
  bool ok = skiff::isValidUtf8(c.defaultRemote);
  for (const auto& [name, r] : c.remotes) ok = ok && skiff::isValidUtf8(name) && skiff::isValidUtf8(r.addr) && skiff::isValidUtf8(r.protocol);
  for (const auto& [alias, target] : c.aliases) ok = ok && skiff::isValidUtf8(alias) && skiff::isValidUtf8(target);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool rewrite = false, rewriteAgain = false;
  auto conf = skiff::lxd::parseConfig(text, rewrite);
  auto again = skiff::lxd::parseConfig(text, rewriteAgain);
  check(conf.ok() == again.ok());
  if (!conf) {
    check(!conf.failure().text.empty() && conf.failure().text == again.failure().text);
    return 0;
  }
  check(same(*conf, *again) && rewrite == rewriteAgain);

  // The write-back may only be refused for text that YAML cannot hold.
  auto written = skiff::lxd::encodeConfig(*conf);
  if (!written) {
    check(!allUtf8(*conf));
    return 0;
  }
  bool rewriteWritten = true;
  auto reloaded = skiff::lxd::parseConfig(*written, rewriteWritten);
  check(reloaded.ok());
  check(!rewriteWritten);
  check(same(*reloaded, *conf));
  return 0;
}
