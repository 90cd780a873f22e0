// skiffd: takes file-level backups out of LXD containers, driven over HTTP.
#include <cstdio>
#include <cstring>

#include "base/wire_texts.hpp"
#include "frame/startup.hpp"

int main(int argc, char** argv) {
  // Answered before any setting is read, so it works on a machine not yet configured.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(skiff::wire::versionLine(SKIFF_VERSION).c_str(), stdout);
    return 0;
  }
  skiff::frame::runService();
}
