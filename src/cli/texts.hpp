#pragma once
// What the skiff client says to people and scripts: its usage and failure texts, the job
// states of its output and its progress line. Scripts match on them, so they stay byte for
// byte as they are, and they live here and nowhere else in the client; a text built from
// values is a function here that returns it whole, so the full sentence reads in one place.

#include <string>
#include <string_view>

namespace skiff::cli::texts {

// The command-line client: usage errors (exit 2), connection errors (exit 2), job failures (exit 1).
inline std::string unknownFlag(std::string_view flag) { return "unknown flag: " + std::string(flag); }
inline std::string flagNeedsValue(std::string_view flag) { return "flag needs an argument: " + std::string(flag); }
inline std::string flagNotForCommand(std::string_view flag) {
  return "flag not valid for this command: " + std::string(flag);
}
inline std::string unknownCommand(std::string_view command) { return "unknown command: " + std::string(command); }
inline constexpr const char* missingName = "missing container name";
inline constexpr const char* missingCommand = "missing command: give it after --";
inline constexpr const char* missingId = "missing job id";
inline std::string tooManyArguments(std::string_view first) { return "too many arguments: " + std::string(first); }
inline std::string badEnv(std::string_view value) { return "invalid --env (want KEY=VALUE): " + std::string(value); }
inline std::string badTimeout(std::string_view value) {
  return "invalid --timeout (want whole seconds above 0): " + std::string(value);
}
inline std::string badUrl(std::string_view url) {
  return "invalid service URL (want http://HOST[:PORT]): " + std::string(url);
}
// Every failure the client prints, one line on standard error.
inline std::string errorLine(std::string_view text) { return "Error: " + std::string(text) + "\n"; }
inline std::string unreachable(std::string_view url, std::string_view reason) {
  return "cannot reach " + std::string(url) + ": " + std::string(reason);
}
inline constexpr const char* noAnswerInTime = "no answer in time";  // the reason for a timeout
inline std::string unexpectedAnswer(int status) {
  return "unexpected answer from the service: HTTP " + std::to_string(status);
}
inline constexpr const char* notAJobList = "the service's job list is not a JSON array of ids";
inline constexpr const char* noJobId = "the service accepted the job without a Request-Id";
inline std::string noSuchContainer(std::string_view name) { return "no such container: " + std::string(name); }
// `body` is the refusal's text without its line feed; an empty one is left out.
inline std::string refused(int status, std::string_view body) {
  std::string text = "the service refused the job: HTTP " + std::to_string(status);
  if (!body.empty()) text += ": " + std::string(body);
  return text;
}
inline std::string jobFailed(std::string_view id, std::string_view failure) {
  return "job " + std::string(id) + " failed: " + std::string(failure);
}
inline std::string jobLost(std::string_view id) {
  return "job " + std::string(id) + " was lost: the service no longer knows it";
}
inline std::string unknownJob(std::string_view id) {
  return "job " + std::string(id) + " is unknown or its outcome was already collected";
}
// A job's state as the client prints it (the status command, --json, the progress line).
inline constexpr const char* running = "running";
inline constexpr const char* finished = "finished";
inline constexpr const char* failed = "failed";
inline constexpr const char* unknown = "unknown";
inline constexpr const char* lost = "lost";
inline constexpr const char* noAnswer = "no answer";
// The progress line on a terminal: back to the line's start, and an erase to its end so
// that a shorter line overwrites a longer one cleanly.
inline std::string progressLine(std::string_view id, std::string_view state, long long seconds) {
  return "\rjob " + std::string(id) + ": " + std::string(state) + " " + std::to_string(seconds) + "s\033[K";
}
// Cancelling: `skiff cancel` (its --json states), and `skiff backup` ended by SIGINT or SIGTERM.
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* ended = "ended";
inline constexpr const char* interrupted = "interrupted";
inline constexpr const char* interruptedBeforeAccepted = "interrupted before the job was accepted";
inline std::string interruptedCancelled(std::string_view id) {
  return "interrupted: job " + std::string(id) + " cancelled";
}
inline std::string interruptedNotCancelled(std::string_view id, std::string_view reason) {
  return "interrupted: job " + std::string(id) + " not cancelled: " + std::string(reason);
}
// The landed names (--print-files, --print0, --json's "files") and the wait across a restart.
inline std::string badRetryFor(std::string_view value) {
  return "invalid --retry-for (want whole seconds, 0 or more): " + std::string(value);
}
inline constexpr const char* printFilesWithJson = "--print-files and --print0 print on standard output: not with --json";
inline constexpr const char* notAFileList = "the service's list of landed files is not a JSON object of names";
inline std::string noFileList(std::string_view id) {
  return "job " + std::string(id) + " finished, but the service did not tell which files landed";
}
inline std::string nameWithLineFeed(std::string_view id) {
  return "job " + std::string(id) + " finished, but a landed name holds a line feed: use --print0";
}
// `skiff --version`; SKIFF_VERSION comes from the client's build.
inline constexpr const char* versionLine = "skiff " SKIFF_VERSION "\n";

}  // namespace skiff::cli::texts
