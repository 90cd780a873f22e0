/*
 * Carries out a parsed invocation and turns its outcome into output and an exit status. Status,
 * list and cancel each make one blocking exchange with the service and return exitUsage, with
 * nothing on out, when it fails or its answer makes no sense. Otherwise the result goes to out
 * first and an error line to err after it, so a script using --json gets its object even when the
 * exit status is 1.
 */
#include "cli/commands.hpp"

#include "base/http_api.hpp"
#include "cli/backup_command.hpp"
#include "cli/help.hpp"
#include "cli/job_cancel.hpp"
#include "cli/job_wait.hpp"
#include "cli/output.hpp"
#include "cli/service_call.hpp"
#include "cli/texts.hpp"

namespace skiff::cli {
namespace {

int runStatus(const Invocation& inv, Console& console) {
  auto state = queryJob(inv.service, inv.id, inv.timeout);
  if (!state) return printError(console, state.failure().text, exitUsage);
  std::string_view word;
  std::optional<std::string> failure;
  int status = exitOk;
  switch (state->kind) {
    case JobState::Kind::running: word = texts::running; break;
    case JobState::Kind::finished: word = texts::finished; break;
    case JobState::Kind::failed:
      word = texts::failed;
      failure = state->failure;
      status = exitJobFailed;
      break;
    case JobState::Kind::unknown:
      word = texts::unknown;
      status = exitJobFailed;
      break;
  }
  // Borrows from state, which outlives the call below. Null leaves "files" out of the JSON, while
  // a known but empty list is printed as [].
  const std::vector<std::string>* files = state->files ? &*state->files : nullptr;
  if (inv.json) console.out << jobJson(inv.id, word, failure, files);
  else console.out << word << '\n';
  // Failed and unknown share exit status 1; only failed sets failure, so testing it first picks
  // the right text.
  if (failure) return printError(console, texts::jobFailed(inv.id, *failure), status);
  if (status != exitOk) return printError(console, texts::unknownJob(inv.id), status);
  return status;
}

int runCancel(const Invocation& inv, Console& console) {
  auto answer = cancelJob(inv.service, inv.id, inv.timeout);
  if (!answer) return printError(console, answer.failure().text, exitUsage);
  std::string_view word = texts::cancelled;
  if (answer->kind == CancelAnswer::Kind::ended) word = texts::ended;
  else if (answer->kind == CancelAnswer::Kind::unknown) word = texts::unknown;
  bool accepted = answer->kind == CancelAnswer::Kind::accepted;
  // An accepted cancel has an empty reason, so nullopt keeps a blank "error" out of the JSON.
  if (inv.json) console.out << jobJson(inv.id, word, accepted ? std::nullopt : std::optional(answer->reason));
  return accepted ? exitOk : printError(console, answer->reason, exitJobFailed);
}

int runList(const Invocation& inv, Console& console) {
  auto answer = callService(inv.service, Call{api::get, api::jobListPath, "", std::nullopt, nullptr}, inv.timeout);
  if (!answer) return printError(console, answer.failure().text, exitUsage);
  // Checked before parsing, so another status is reported by its number, not as a malformed list.
  if (answer->status != api::jobsListed) return printError(console, texts::unexpectedAnswer(answer->status), exitUsage);
  auto ids = parseJobList(answer->body);
  if (!ids) return printError(console, ids.failure().text, exitUsage);
  if (inv.json) {
    console.out << jobListJson(*ids);
  } else {
    for (auto& id : *ids) console.out << id << '\n';
  }
  return exitOk;
}

}  // namespace

int runCommand(const Invocation& inv, Console& console) {
  switch (inv.action) {
    case Action::help: console.out << helpText(inv.helpTopic); return exitOk;
    case Action::version: console.out << texts::versionLine; return exitOk;
    case Action::backup: return runBackup(inv, console);
    case Action::status: return runStatus(inv, console);
    case Action::list: return runList(inv, console);
    case Action::cancel: return runCancel(inv, console);
  }
  // Reached only when action holds none of the values above.
  return exitUsage;
}

}  // namespace skiff::cli
