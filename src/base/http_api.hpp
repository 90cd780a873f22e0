#pragma once
// The HTTP API of the service, as the service serves it and the client calls it: its
// paths, methods, header names, the job's body fields, and what each status means.
// Declarations only; both sides read their facts from here, so they cannot drift apart.

#include <array>
#include <optional>

namespace skiff::api {

// Paths, compared exactly and with case: "/backup/" is not served.
inline constexpr const char* jobPath = "/backup";           // POST: submit a job; GET: collect its outcome
inline constexpr const char* jobListPath = "/backup/list";  // GET: the ids of the jobs held
inline constexpr const char* metricsPath = "/metrics";      // on the metrics listener only; HEAD too

// Methods, compared exactly: "get" is not served.
inline constexpr const char* get = "GET";
inline constexpr const char* post = "POST";
inline constexpr const char* head = "HEAD";
inline constexpr const char* del = "DELETE";  // jobPath: cancel the job named by Request-Id

// Headers. Request-Id: every answer carries the request's id, the id of the job a POST
// accepted; a GET of jobPath names the job with it.
inline constexpr const char* requestIdHeader = "Request-Id";
inline constexpr const char* contentTypeHeader = "Content-Type";
inline constexpr const char* jobContentType = "application/json";
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* userAgentPrefix = "skiff/";  // + the client's version

// The names a job landed. A GET of jobPath whose Accept header names landedNamesType (as a
// media type of its own; "*/*" does not count) gets, with its 200, a body
// {"files":[...]}: the base names in the destination, in landing order, a manifest's last.
// A name is sent as its bytes: one that is not UTF-8 is not valid JSON text. Without it the
// 200 has no body, and no other answer changes.
inline constexpr const char* acceptHeader = "Accept";
inline constexpr const char* landedNamesType = "application/json";
inline constexpr const char* landedNamesMember = "files";

// The job's body fields (a JSON object; keys also match under simple case folding).
namespace field {
inline constexpr const char* name = "Name";                // the container to back up
inline constexpr const char* ephemeral = "Ephemeral";      // true: the copy disappears when it stops
inline constexpr const char* profiles = "Profiles";        // "x" adds, "-x" removes, "-" empties
inline constexpr const char* command = "Command";          // run in the copy; prints the paths to pull
inline constexpr const char* environment = "Environment";  // the command's variables
}  // namespace field

// What a status means on each route. A failure's text, where there is one, is the body
// and one line feed.
// POST jobPath:
inline constexpr int jobAccepted = 202;        // the job runs; its id is the Request-Id
inline constexpr int jobNotDecodable = 500;    // the body is no job; the text says why
inline constexpr int jobWithoutName = 400;     // no name
inline constexpr int bodyUnreadable = 400;     // a body that could not be read whole (past the bound)
inline constexpr int noSuchContainer = 404;    // the named container does not exist
inline constexpr int daemonUnavailable = 503;  // the LXD daemon could not list the containers
// GET jobPath: the job's state, in the table below; without a Request-Id:
inline constexpr int jobIdMissing = 400;
// DELETE jobPath, with the job's id in Request-Id (missing: jobIdMissing): the job is
// asked to end and will fail with "job cancelled by request"; or it has already ended
// (its outcome still to collect); or it is unknown.
inline constexpr int jobCancelAccepted = 202;
inline constexpr int jobAlreadyEnded = 409;
inline constexpr int cancelUnknownJob = 404;
// POST jobPath once the service is shutting down: no job is taken, the connection closes.
inline constexpr int shuttingDown = 503;
// POST jobPath when the job store could not record the job: nothing was accepted.
inline constexpr int jobNotStored = 503;
// Any route, when the request waited on the daemon or the store past its limit, or its seat
// went to a new client meanwhile: nothing comes of it (no job is made); the text says so.
inline constexpr int requestStalled = 503;
// POST jobPath while MAX_JOBS jobs are in flight: nothing was accepted, no copy made.
inline constexpr int tooManyJobs = 503;
// GET jobListPath: a JSON array of the ids.
inline constexpr int jobsListed = 200;
// Any other path, or a method jobPath does not serve; any other method on jobListPath:
inline constexpr int notServed = 404;
inline constexpr int listMethodRefused = 400;
// GET metricsPath on the metrics listener; anything else there is notServed.
inline constexpr int metricsServed = 200;

// A job's state as GET jobPath tells it. A finished or failed outcome is told once: once its
// answer is written the job is dropped, and unknown from then on.
enum class JobState { running, finished, failed, unknown };

struct JobStateStatus {
  JobState state;
  int status;
};

inline constexpr std::array<JobStateStatus, 4> jobStateStatuses{{
    {JobState::running, 423},   // Locked: ask again later
    {JobState::finished, 200},  // the files have landed
    {JobState::failed, 500},    // the body is the job's failure text
    {JobState::unknown, 404},   // never accepted, already collected, or lost in a restart
}};

constexpr int statusOf(JobState state) {
  for (const auto& row : jobStateStatuses)
    if (row.state == state) return row.status;
  return 500;
}

// Nothing for a status that tells no job state.
constexpr std::optional<JobState> jobStateOf(int status) {
  for (const auto& row : jobStateStatuses)
    if (row.status == status) return row.state;
  return std::nullopt;
}

}  // namespace skiff::api
