// skiffd: takes file-level backups out of LXD containers, driven over HTTP.
#include <cstdio>
#include <cstring>

#include "frame/startup.hpp"

int main(int argc, char** argv) {
  // Answered before any setting is read, so it works on a machine not yet configured.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("skiffd %s\n", SKIFF_VERSION);
    return 0;
  }
  skiff::frame::runService();
}
