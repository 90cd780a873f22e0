/*
 * Builds the help pages from fixed texts: one body picked by topic, then the shared blocks for
 * global flags, exit status and the closing hint. The bodies begin with text and the shared blocks
 * with a line feed, which leaves one blank line between sections. Defaults, limits and exit codes
 * are written out as plain text that nothing ties to the code, so a change to one of them
 * elsewhere has to be repeated here.
 */
#include "cli/help.hpp"

namespace skiff::cli {
namespace {

// The fallback address repeats defaultServiceUrl from service_url.hpp; the two must change
// together.
constexpr std::string_view globalFlags = R"(
Global Flags:
  -h, --help            Print help
      --json            Print machine-readable output (one JSON value)
      --timeout         Seconds to wait for each answer of the service (default 30)
      --url             URL of the Skiff service (default: $SKIFF_URL, else http://localhost:8080)
      --version         Print version number
)";

// The codes are those of commands.hpp. The signal ones are 128 plus the signal number: SIGINT is 2
// and gives 130, SIGTERM is 15 and gives 143. Names cannot be printed when, for example, one holds
// a line feed under --print-files, for which fileListText returns nothing.
constexpr std::string_view exitStatus = R"(
Exit status:
  0  the job finished (status: the state was shown; list: the list was shown; cancel: the
     service accepted the cancel)
  1  the job failed, was refused (unknown container, no LXD) or is unknown, or (cancel) had
     already ended; its text on stderr
  2  usage error, or the service could not be reached or did not answer in time; (backup
     with --print-files or --print0) the job finished but its names could not be printed
  130, 143  (backup) SIGINT or SIGTERM ended the wait; the job was cancelled
)";

// Shown for an empty topic and for one without a body of its own, "help" among them. A new command
// needs a line here as well as a body and a branch in helpText.
constexpr std::string_view general = R"(Description:
  Command line client for Skiff

  Skiff takes file-level backups out of LXD containers. This client posts backup jobs to a
  Skiff service, waits for their outcome and reports it through its exit status, for cron
  jobs and systemd timers.

Usage:
  skiff [command] [flags]

Available Commands:
  backup      Back up files from a container and wait for the outcome
  cancel      Cancel a running job
  list        List the jobs the service holds
  status      Show the state of a job (collecting its outcome)
  help        Help about any command
)";

// The text may hold quotes and backslashes as they are, but a closing parenthesis directly
// followed by a double quote would end the raw string early. The 0 of --retry-for follows from
// waitForJob: it gives up once the time since the last answer is at least the limit, which with 0
// is true at the first miss.
constexpr std::string_view backup = R"(Description:
  Back up files from a container and wait for the outcome

  The service copies the container, starts the copy, runs COMMAND in it and pulls every file
  whose absolute path COMMAND prints, one per line, into its destination folder. skiff waits
  for the job to end, with a progress line when standard error is a terminal and quiet
  otherwise. A job that fails prints its failure text on standard error; so does a job the
  service refuses, such as one for a container that does not exist (exit status 1).

  SIGINT (Ctrl-C) or SIGTERM cancels the job, waits up to 2 seconds for the service to
  accept the cancel, and exits with status 130 or 143; a second signal exits at once.

Usage:
  skiff backup NAME [flags] -- COMMAND [ARG...]

Examples:
  skiff backup web1 --ephemeral -- sh -c 'find /srv/data -type f'
  skiff backup db --profile default --profile backup-net --env LANG=C -- /usr/local/bin/list-dumps
  skiff backup web1 --print0 -- find /srv/data -type f | (cd /var/backups/skiff && xargs -0 -r mv -t /srv/archive --)

Flags:
  -e, --ephemeral       Make the copy ephemeral: it disappears when it stops
      --env             Environment variable for COMMAND, as KEY=VALUE (repeatable)
  -p, --profile         Profile edit for the copy: "x" adds x, "-x" removes x, "-" empties the
                        list (repeatable; default: "default", as lxc launch does)
      --print-files     Once the job finished, print the names it landed in the destination,
                        one a line (only this job's; not with --json, whose "files" has them)
  -0, --print0          The same, each name ended by a NUL byte (for xargs -0)
      --retry-for       Seconds to keep waiting while the service gives no answer, as when it
                        restarts (default 300; 0: give up at the first miss)
)";

// The refusal described here is CancelAnswer::Kind::ended, whose reason carries the service's
// text.
constexpr std::string_view cancel = R"(Description:
  Cancel a running job

  The job stops and ends as failed, saying it was cancelled; its outcome is collected as
  any other (skiff status). A job that has already ended is not cancelled (exit status 1):
  its outcome is still there to collect.

Usage:
  skiff cancel ID [flags]
)";

constexpr std::string_view list = R"(Description:
  List the jobs the service holds

  Jobs whose outcome nobody collected stay listed for two to four hours.

Usage:
  skiff list [flags]
)";

// This query is the same GET that a waiting backup polls with, so a status run beside it can take
// the outcome, and the backup then sees its job as unknown.
constexpr std::string_view status = R"(Description:
  Show the state of a job (collecting its outcome)

  Prints running, finished, failed or unknown. The service gives a finished or failed outcome
  once: a second status of the same job is unknown. A failed job's text goes to standard error.

Usage:
  skiff status ID [flags]
)";

constexpr std::string_view footer = R"(
Use "skiff [command] --help" for more information about a command.
)";

}  // namespace

// The match is exact and case-sensitive. A topic that matches nothing keeps the general text and
// is not reported as an error.
std::string helpText(std::string_view topic) {
  std::string_view body = general;
  if (topic == "backup") body = backup;
  else if (topic == "list") body = list;
  else if (topic == "cancel") body = cancel;
  else if (topic == "status") body = status;
  // Each part becomes a std::string first because string_views cannot be joined with +.
  return std::string(body) + std::string(globalFlags) + std::string(exitStatus) + std::string(footer);
}

}  // namespace skiff::cli
