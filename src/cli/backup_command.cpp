#include "cli/backup_command.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/http_api.hpp"
#include "cli/interruption.hpp"
#include "cli/job_body.hpp"
#include "cli/job_cancel.hpp"
#include "cli/job_wait.hpp"
#include "cli/output.hpp"
#include "cli/service_call.hpp"
#include "cli/texts.hpp"

namespace skiff::cli {
namespace {

namespace asio = boost::asio;

// One backup, shared by its course and by the cancel that a signal brings.
struct BackupRun {
  const Invocation& inv;
  Console& console;
  std::string id;  // once the service accepted the job
  std::chrono::steady_clock::time_point start;
  std::optional<Result<CancelAnswer>> cancel;  // what the cancel after a signal got, if it was answered in time
};

// The last progress line on a terminal, ended so that what follows starts on a line of its own.
void endLine(const BackupRun& run, std::string_view state) {
  if (!run.console.terminal) return;
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - run.start);
  run.console.err << progressLine(run.id, state, waited) << '\n';
}

// The service's answer to the POST when it did not accept the job: the exit status.
std::optional<int> refusal(const BackupRun& run, const Answer& posted) {
  // A refused job will never run, which for a scheduler is a failed job.
  auto refused = [&](const std::string& text) {
    if (run.inv.json) run.console.out << jobJson(posted.requestId, texts::failed, text);
    return printError(run.console, text, exitJobFailed);
  };
  switch (posted.status) {
    case api::jobAccepted:
      if (posted.requestId.empty()) return printError(run.console, texts::noJobId, exitUsage);
      return std::nullopt;
    case api::noSuchContainer: return refused(texts::noSuchContainer(run.inv.name));
    case api::jobWithoutName:
    case api::jobNotDecodable:
    case api::daemonUnavailable: {
      std::string body = posted.body;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      return refused(texts::refused(posted.status, body));
    }
    default: return printError(run.console, texts::unexpectedAnswer(posted.status), exitUsage);
  }
}

// A finished job: its landed names, when asked for, or the status that says why they are
// not printed. Never a partial list: a script moves exactly what it reads.
int reportFinished(const BackupRun& run, const JobState& finished) {
  const Invocation& inv = run.inv;
  const std::vector<std::string>* files = finished.files ? &*finished.files : nullptr;
  if (inv.json) run.console.out << jobJson(run.id, texts::finished, std::nullopt, files);
  if (inv.printFiles == Invocation::FileList::none) return exitOk;
  if (!files) return printError(run.console, texts::noFileList(run.id), exitUsage);
  auto text = fileListText(*files, inv.printFiles == Invocation::FileList::nulls);
  if (!text) return printError(run.console, texts::nameWithLineFeed(run.id), exitUsage);
  run.console.out << *text << std::flush;
  return exitOk;
}

int reportOutcome(const BackupRun& run, const Result<JobState>& outcome) {
  const std::string& id = run.id;
  if (!outcome) {
    endLine(run, texts::noAnswer);
    return printError(run.console, outcome.failure().text, exitUsage);
  }
  switch (outcome->kind) {
    case JobState::Kind::finished:
      endLine(run, texts::finished);
      return reportFinished(run, outcome.value());
    case JobState::Kind::failed:
      endLine(run, texts::failed);
      if (run.inv.json) run.console.out << jobJson(id, texts::failed, outcome->failure);
      return printError(run.console, texts::jobFailed(id, outcome->failure), exitJobFailed);
    default: {  // unknown while waiting: lost
      endLine(run, texts::lost);
      std::string text = texts::jobLost(id);
      if (run.inv.json) run.console.out << jobJson(id, texts::failed, text);
      return printError(run.console, text, exitJobFailed);
    }
  }
}

// Whether a signal has abandoned this course: from then on it says nothing.
asio::awaitable<bool> interrupted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<int> postAndWait(BackupRun* run) {
  const Invocation& inv = run->inv;
  // Arguments built apart from the co_await: g++ 12 destroys some temporaries in one twice.
  Call post{api::post, api::jobPath, jobBody(inv), std::nullopt, nullptr};
  auto posted = co_await askService(inv.service, std::move(post), inv.timeout);
  if (co_await interrupted()) co_return exitUsage;
  if (!posted) co_return printError(run->console, posted.failure().text, exitUsage);
  if (auto refused = refusal(*run, *posted)) co_return *refused;

  run->id = posted->requestId;
  run->start = std::chrono::steady_clock::now();
  // Built apart from the co_await, as above.
  std::function<void(std::chrono::seconds)> progress = [run](std::chrono::seconds waited) {
    if (run->console.terminal) run->console.err << progressLine(run->id, texts::running, waited) << std::flush;
  };
  auto outcome = co_await waitForJob(inv.service, run->id, inv.timeout, inv.retryFor, std::move(progress));
  if (co_await interrupted()) co_return exitUsage;
  co_return reportOutcome(*run, outcome);
}

asio::awaitable<void> cancelAfterSignal(BackupRun* run) {
  // Before the service accepted the job there is nothing of ours to cancel.
  if (run->id.empty()) co_return;
  run->cancel = co_await askCancel(run->inv.service, run->id, cancelGrace);
}

void reportInterruption(const BackupRun& run) {
  if (run.id.empty()) {
    printError(run.console, texts::interruptedBeforeAccepted, 0);
    return;
  }
  endLine(run, texts::interrupted);
  if (!run.cancel) printError(run.console, texts::interruptedNotCancelled(run.id, texts::noAnswerInTime), 0);
  else if (!*run.cancel) printError(run.console, texts::interruptedNotCancelled(run.id, run.cancel->failure().text), 0);
  else if ((*run.cancel)->kind != CancelAnswer::Kind::accepted)
    printError(run.console, texts::interruptedNotCancelled(run.id, (*run.cancel)->reason), 0);
  else printError(run.console, texts::interruptedCancelled(run.id), 0);
}

}  // namespace

int runBackup(const Invocation& backup, Console& console) {
  BackupRun run{backup, console, {}, {}, std::nullopt};
  auto ran = runInterruptible(postAndWait(&run), [&run] { return cancelAfterSignal(&run); }, cancelGrace);
  if (!ran.signal) return ran.status;
  reportInterruption(run);
  return 128 + *ran.signal;  // as a shell reports a command that a signal ended
}

}  // namespace skiff::cli
