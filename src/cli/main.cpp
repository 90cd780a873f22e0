// skiff: the command-line client of the Skiff backup service, for cron jobs, timers and people.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/texts.hpp"

int main(int argc, char** argv) {
  using namespace skiff::cli;
  std::optional<std::string> url;
  if (const char* env = std::getenv("SKIFF_URL")) url = env;
  auto invocation = parseArguments(std::vector<std::string>(argv + 1, argv + argc), url);
  if (!invocation) {
    std::cerr << texts::errorLine(invocation.failure().text);
    return exitUsage;
  }
  Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  int status = runCommand(*invocation, console);
  std::cout.flush();
  return std::cout ? status : exitUsage;
}
