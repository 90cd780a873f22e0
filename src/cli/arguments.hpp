#pragma once
// The command line of skiff, parsed into what to do. Pure: every rule is testable without
// a process or a service.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cli/service_url.hpp"

namespace skiff::cli {

enum class Action { help, version, backup, status, list, cancel };

struct Invocation {
  Action action = Action::help;
  std::string helpTopic;  // the command whose help was asked for; empty: the general help
  ServiceUrl service;
  bool json = false;
  std::chrono::seconds timeout{30};  // for each request to the service

  // backup
  std::string name;
  std::vector<std::string> profiles;  // "default" when no --profile is given
  bool ephemeral = false;
  std::vector<std::pair<std::string, std::string>> environment;  // in the order given
  std::vector<std::string> command;
  // What the backup prints on stdout once it finished: nothing, or the names it landed one
  // a line (--print-files) or each ended by a NUL byte (--print0).
  enum class FileList { none, lines, nulls };
  FileList printFiles = FileList::none;
  // How long the wait goes on while the service gives no answer (down, restarting, shutting
  // down) before the backup gives up.
  std::chrono::seconds retryFor{300};

  // status, cancel
  std::string id;
};

// `args` without the program's name; `urlFromEnvironment` is SKIFF_URL when set. A failure
// is a usage error, its text for the user.
Result<Invocation> parseArguments(const std::vector<std::string>& args,
                                  const std::optional<std::string>& urlFromEnvironment);

}  // namespace skiff::cli
