#include "cli/commands.hpp"

#include "base/http_api.hpp"
#include "base/wire_texts.hpp"
#include "cli/help.hpp"
#include "cli/job_body.hpp"
#include "cli/job_wait.hpp"
#include "cli/output.hpp"
#include "cli/service_call.hpp"

namespace skiff::cli {
namespace {

int error(Console& console, const std::string& text, int status) {
  console.err << wire::cliErrorLine(text);
  return status;
}

int runBackup(const Invocation& inv, Console& console) {
  auto posted = callService(inv.service, Call{api::post, api::jobPath, jobBody(inv), std::nullopt}, inv.timeout);
  if (!posted) return error(console, posted.failure().text, exitUsage);

  // The service refused the job: it will never run, which for a scheduler is a failed job.
  auto refused = [&](const std::string& text) {
    if (inv.json) console.out << jobJson(posted->requestId, wire::cliFailed, text);
    return error(console, text, exitJobFailed);
  };
  switch (posted->status) {
    case api::jobAccepted: break;
    case api::noSuchContainer: return refused(wire::cliNoSuchContainer(inv.name));
    case api::jobWithoutName:
    case api::jobNotDecodable:
    case api::daemonUnavailable: {
      std::string body = posted->body;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      return refused(wire::cliRefused(posted->status, body));
    }
    default: return error(console, wire::cliUnexpectedAnswer(posted->status), exitUsage);
  }
  const std::string id = posted->requestId;
  if (id.empty()) return error(console, wire::cliNoJobId, exitUsage);

  auto start = std::chrono::steady_clock::now();
  auto outcome = waitForJob(inv.service, id, inv.timeout, [&](std::chrono::seconds waited) {
    if (console.terminal) console.err << progressLine(id, wire::cliRunning, waited) << std::flush;
  });
  auto endLine = [&](std::string_view state) {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (console.terminal) console.err << progressLine(id, state, waited) << '\n';
  };
  if (!outcome) {
    endLine(wire::cliNoAnswer);
    return error(console, outcome.failure().text, exitUsage);
  }
  switch (outcome->kind) {
    case JobState::Kind::finished:
      endLine(wire::cliFinished);
      if (inv.json) console.out << jobJson(id, wire::cliFinished, std::nullopt);
      return exitOk;
    case JobState::Kind::failed: {
      endLine(wire::cliFailed);
      std::string text = wire::cliJobFailed(id, outcome->failure);
      if (inv.json) console.out << jobJson(id, wire::cliFailed, outcome->failure);
      return error(console, text, exitJobFailed);
    }
    default: {  // unknown while waiting: lost
      endLine(wire::cliLost);
      std::string text = wire::cliJobLost(id);
      if (inv.json) console.out << jobJson(id, wire::cliFailed, text);
      return error(console, text, exitJobFailed);
    }
  }
}

int runStatus(const Invocation& inv, Console& console) {
  auto state = queryJob(inv.service, inv.id, inv.timeout);
  if (!state) return error(console, state.failure().text, exitUsage);
  std::string_view word;
  std::optional<std::string> failure;
  int status = exitOk;
  switch (state->kind) {
    case JobState::Kind::running: word = wire::cliRunning; break;
    case JobState::Kind::finished: word = wire::cliFinished; break;
    case JobState::Kind::failed:
      word = wire::cliFailed;
      failure = state->failure;
      status = exitJobFailed;
      break;
    case JobState::Kind::unknown:
      word = wire::cliUnknown;
      status = exitJobFailed;
      break;
  }
  if (inv.json) console.out << jobJson(inv.id, word, failure);
  else console.out << word << '\n';
  if (failure) return error(console, wire::cliJobFailed(inv.id, *failure), status);
  if (status != exitOk) return error(console, wire::cliUnknownJob(inv.id), status);
  return status;
}

int runList(const Invocation& inv, Console& console) {
  auto answer = callService(inv.service, Call{api::get, api::jobListPath, "", std::nullopt}, inv.timeout);
  if (!answer) return error(console, answer.failure().text, exitUsage);
  if (answer->status != api::jobsListed) return error(console, wire::cliUnexpectedAnswer(answer->status), exitUsage);
  auto ids = parseJobList(answer->body);
  if (!ids) return error(console, ids.failure().text, exitUsage);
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
    case Action::version: console.out << "skiff " SKIFF_VERSION "\n"; return exitOk;
    case Action::backup: return runBackup(inv, console);
    case Action::status: return runStatus(inv, console);
    case Action::list: return runList(inv, console);
  }
  return exitUsage;
}

}  // namespace skiff::cli
