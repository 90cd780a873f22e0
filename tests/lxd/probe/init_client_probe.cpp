// Connects as the service does at start-up and prints the server's version, so that
// tests can watch the fatal lines and the exit status of a process of its own.

#include <cstdio>

#include "lxd/client.hpp"

int main() {
  auto client = skiff::lxd::initClient();
  std::printf("version=%s\n", client.version.c_str());
  return 0;
}
