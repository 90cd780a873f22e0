#pragma once
// Texts that callers and log readers see and match on: the messages of log lines and the
// failure texts that reach an HTTP body. They stay byte for byte as they are, spelling
// included ("non-existant", "fileL"), so they live here and nowhere else; tidying one is a
// change to what the service says. A text built from values is a function here that
// returns it whole, so the full sentence reads in one place.

#include <cstddef>
#include <string>
#include <string_view>

// The job store's and the job life's texts, in a file of their own.
#include "base/wire_texts_store.hpp"

namespace skiff::wire {

// Start-up and the HTTP front end.
inline constexpr const char* noDestination = "No FILE_DESTINATION set; aborting";
inline std::string startingServer(std::string_view port) { return "starting server on port :" + std::string(port); }
// `skiffd --version` on standard output.
inline std::string versionLine(std::string_view version) { return "skiffd " + std::string(version) + "\n"; }
inline constexpr const char* leftoversRemoved = "removed leftover temporary files";
inline constexpr const char* shutdownBegins = "shutting down";
inline constexpr const char* secondSignal = "second signal; exiting at once";
inline constexpr const char* shutdownDone = "stopped";
inline constexpr const char* badSetting = "invalid setting; aborting";  // name=, value=, range=
// The range of a whole-number setting: "1..86400".
inline std::string settingRange(std::size_t low, std::size_t high) { return std::to_string(low) + ".." + std::to_string(high); }
inline constexpr const char* connectionCapLowered = "connection limit lowered to fit the descriptor limit";
inline constexpr const char* serverStopped = "server stopped";
inline constexpr const char* connectionFailed = "connection failed";
inline constexpr const char* shutdownFailed = "shutdown failed";
// The body of a request that passed the bound, as the handler is told it.
inline constexpr const char* bodyTooLarge = "http: request body too large";
// Out of descriptors: the first line of an episode, and its end with the count of retries.
inline constexpr const char* acceptFailed = "accept failed; retrying";
inline constexpr const char* acceptingAgain = "accepting connections again";
inline constexpr const char* connectionCapReached = "connection limit reached; new connections wait";
// A connection closed at a limit (limit=header|body|idle|write, client=), or for a new one.
inline constexpr const char* closedSlow = "closed slow connection";
inline constexpr const char* closedForRoom = "closed idle connection to make room";
inline constexpr const char* headerLimit = "header";
inline constexpr const char* bodyLimit = "body";
inline constexpr const char* idleLimit = "idle";
inline constexpr const char* writeLimit = "write";
inline constexpr const char* connectionsLimit = "connections";
// The opt-in settings: the metrics listener and the manifest.
inline std::string servingMetrics(std::string_view address) { return "serving metrics on " + std::string(address); }
// METRICS_ADDRESS and what went wrong with it or its listener.
inline std::string metricsListenFailed(std::string_view address, std::string_view cause) {
  return "metrics listener " + std::string(address) + ": " + std::string(cause);
}
// ":port": the main listener's own failure text (which names the address) follows.
inline std::string metricsListenFailed(std::string_view listenFailure) { return "metrics listener " + std::string(listenFailure); }
inline constexpr const char* metricsAddressInvalid = "METRICS_ADDRESS must be host:port, [v6 address]:port or :port";
inline constexpr const char* manifestInvalid = "MANIFEST must be unset, empty, 0 or 1; aborting";
// A listener that could not be opened: "listen tcp <host:port>: " and the cause, which is
// one of the texts below or a failed socket call and the system's message.
inline std::string listenFailed(std::string_view hostPort, std::string_view cause) {
  return "listen tcp " + std::string(hostPort) + ": " + std::string(cause);
}
inline constexpr const char* invalidPort = "invalid port";
inline constexpr const char* unknownPort = "unknown port";
inline constexpr const char* notAnAddress = "not an IP address";
inline constexpr const char* noAddress = "no address";  // a name that resolved to nothing
inline std::string socketFailed(std::string_view message) { return "socket: " + std::string(message); }
inline std::string bindFailed(std::string_view message) { return "bind: " + std::string(message); }
inline std::string listenCallFailed(std::string_view message) { return "listen: " + std::string(message); }
inline constexpr const char* notifyFailed = "could not notify the service manager";
// What a request id's failed draw of random bytes throws, before the system's message.
inline constexpr const char* randomFailed = "getrandom";
// Seats that cannot be held: a connection whose request (or answer) stalled below the
// minimum rate, closed for a new client (limit=connections, client=).
inline constexpr const char* closedSlowForRoom = "closed slow connection to make room";
// A request that waited on the daemon or the store past HEADER_TIMEOUT (limit=handler), or
// the longest so waiting, for a new client (limit=connections): answered 503 with the text
// below, its connection closed (client=, reqID=).
inline constexpr const char* answeredStalled = "answered stalled request 503";
inline constexpr const char* handlerLimit = "handler";
inline constexpr const char* requestStalled = "the request waited too long on LXD or the job store";
// A failure's text as an answer's body: the text and one line feed.
inline std::string failureBody(std::string_view text) { return std::string(text) + "\n"; }
// Every job ends: the job deadline's setting, the cancel route and the shutdown edge.
inline constexpr const char* shuttingDownRefusal = "the service is shutting down";  // 503 to a POST
inline constexpr const char* jobAlreadyEnded = "job has already ended";            // 409 to a DELETE
inline constexpr const char* cancelRequested = "cancel requested";                 // job=<id>
// A status query whose client closed its connection before the answer: nothing is collected.
inline constexpr const char* queryAbandoned = "status query left unanswered: its client has gone";  // job=<id>
// A job whose copy was not stopped when the shutdown's time ran out (copy= names it).
inline constexpr const char* copyNotStopped = "copy not stopped before exit";
// A job whose outcome the store had not taken when the shutdown's time ran out: the next
// start tells it interrupted.
inline constexpr const char* outcomeNotStoredAtExit = "outcome not stored before exit";
// The range a bad JOB_TIMEOUT is told against: a Go duration such as 90m or 2h30m.
inline constexpr const char* jobTimeoutRange = "1s..";
// The metrics page: the HELP line of each family.
inline constexpr const char* jobsAcceptedHelp = "Backup jobs accepted (answered 202).";
inline constexpr const char* jobsFinishedHelp = "Backup jobs that finished with success.";
inline constexpr const char* jobsFailedHelp = "Backup jobs that failed, by the step under way.";
inline constexpr const char* jobsRunningHelp = "Backup jobs whose steps are under way.";
inline constexpr const char* pulledBytesHelp = "Bytes pulled into the destination, also of jobs that failed later.";
inline constexpr const char* pulledFilesHelp = "Files pulled whole into the destination, also of jobs that failed later.";
inline constexpr const char* stepDurationHelp = "Time of each step of a job, failed ones included.";
inline constexpr const char* httpRequestsHelp = "Requests answered by the main listener's handler, by status.";

// The job submission.
inline constexpr const char* noName = "request given but no name present";
inline constexpr const char* listingFailed = "error getting containers";

// The job request's decoder: why a body is no job. The JSON kinds are named as below.
inline constexpr const char* jsonObject = "object";
inline constexpr const char* jsonArray = "array";
inline constexpr const char* jsonString = "string";
inline constexpr const char* jsonNumber = "number";
inline constexpr const char* jsonBoolean = "boolean";
inline std::string jobNotAnObject(std::string_view got) {
  return "cannot decode a JSON " + std::string(got) + " as a backup job: want an object";
}
inline std::string elementNotAString(std::string_view field, std::string_view got) {
  return "field \"" + std::string(field) + "\": cannot decode a JSON " + std::string(got) +
         " as an element: want a string";
}
inline std::string environmentValueNotAString(std::string_view key, std::string_view got) {
  return "field \"Environment\": cannot decode a JSON " + std::string(got) + " as the value of \"" +
         std::string(key) + "\": want a string";
}
// `want` is one of the four below.
inline std::string fieldWrongKind(std::string_view field, std::string_view got, std::string_view want) {
  return "field \"" + std::string(field) + "\": cannot decode a JSON " + std::string(got) + ": want " + std::string(want);
}
inline constexpr const char* wantString = "a string";
inline constexpr const char* wantTrueOrFalse = "true or false";
inline constexpr const char* wantStringObject = "an object of strings";
inline constexpr const char* wantStringArray = "an array of strings";
// Malformed JSON: the parser's message and where it stopped.
inline std::string atOffset(std::string_view parserMessage, std::size_t offset) {
  return std::string(parserMessage) + " at offset " + std::to_string(offset);
}

// The logger: a journal write that failed, on standard error before the line itself.
inline std::string hookFailed(std::string_view cause) { return "Failed to fire hook: " + std::string(cause) + "\n"; }

// The job registry.
inline constexpr const char* adding = "adding operation";
inline constexpr const char* captured = "captured persistent operation";
inline constexpr const char* starting = "starting operations";
inline constexpr const char* deleted = "deleted persistent operation";
inline constexpr const char* deleteMissed = "tried to delete non-existant op";
inline constexpr const char* deletingOld = "deleting old cmd";
inline constexpr const char* pruningEnded = "pruning task ended";
inline constexpr const char* jobTaskEnded = "job task ended by an exception";
// A job's copy of its container, as the daemon and the log lines name it.
inline std::string copyName(std::string_view container, std::string_view id) {
  return std::string(container) + "-backup-" + std::string(id);
}

// The pipeline: the message of each step's line, and of its failure.
inline constexpr const char* copySendFailed = "failed to send copy command";
inline constexpr const char* copyFailed = "copy operation failed";
inline constexpr const char* copyFinished = "copy finished";
inline constexpr const char* stateFailed = "failed to update lxc state";
inline constexpr const char* startFailed = "starting lxc failed";
inline constexpr const char* started = "starting copied lxc";
inline constexpr const char* sendingExec = "sending exec operation to copied lxc";
inline constexpr const char* execSent = "exec operation sent";
inline constexpr const char* execSendFailed = "failed to send exec operation";
inline constexpr const char* execFailed = "exec operation failed";
inline constexpr const char* execCompleted = "exec operation completed; waiting for buffers to be flushed";
inline constexpr const char* execFinished = "exec operation finished";
inline constexpr const char* copyingFiles = "copying files";
inline constexpr const char* invalidFilename = "invalid filename";
inline constexpr const char* copyingDots = "copying...";
inline constexpr const char* pullFailed = "copy failed";
inline constexpr const char* completed = "operation completed";
inline constexpr const char* outputTooLarge = "exec output too large";
// A bound on the command's output: "64 MiB", "64 KiB".
inline std::string byteBound(std::size_t bound) {
  return bound >= (std::size_t{1} << 20) ? std::to_string(bound >> 20) + " MiB" : std::to_string(bound >> 10) + " KiB";
}
inline std::string stdoutPastBound(std::size_t bound) {
  return "standard output passed the " + byteBound(bound) + " bound";
}
// Ends the standard error kept for the debug line when more came than was kept.
inline std::string stderrCut(std::size_t moreBytes, std::size_t bound) {
  return "\n[cut: " + std::to_string(moreBytes) + " more bytes past the " + byteBound(bound) + " bound]";
}
inline std::string tooManyFiles(std::size_t limit) {
  return "the command listed more than " + std::to_string(limit) + " files";
}
inline constexpr const char* moreInvalidFilenames = "more invalid filenames";
inline constexpr const char* unexpectedFailure = "job failed unexpectedly";
inline std::string internalError(std::string_view what) { return "internal error: " + std::string(what); }
// What an exception that is no std::exception says of itself.
inline constexpr const char* unknownException = "unknown exception";
inline constexpr const char* cancelled = "job cancelled";
inline constexpr const char* shuttingDown = "cancelled: the service is shutting down";
inline constexpr const char* stopping = "stopping lxc";
inline constexpr const char* stopped = "lxc stopped";
inline constexpr const char* stopFailed = "stopping lxc failed";
// Output bounded while the command runs: standard error passing its bound on the host.
inline std::string stderrPastBound(std::size_t bound) {
  return "standard error passed the " + byteBound(bound) + " bound";
}
// Ends before the steps are done: the failure texts the caller collects, and what the
// job's own lines say besides.
inline constexpr const char* cancelledByRequest = "job cancelled by request";
inline std::string timedOut(std::string_view setting) { return "job timed out after " + std::string(setting); }
inline constexpr const char* jobTimedOut = "job timed out";
inline constexpr const char* operationCancelled = "cancelled the daemon's operation";
inline constexpr const char* operationNotCancelled = "could not cancel the daemon's operation";
inline constexpr const char* deletingCopy = "deleting copy that never ran";
inline constexpr const char* copyDeleted = "copy deleted";
inline constexpr const char* deleteFailed = "deleting copy failed";

// Files: the pull and the landing. Failure texts (those given a cause end with its text:
// the daemon's or the system's), and what an OpenSSL without SHA-256 makes the manifest throw.
inline constexpr const char* invalidSourceOrTarget = "invalid source or target";
inline std::string sourceUnavailable(std::string_view cause) {
  return "could not open file in src container: " + std::string(cause);
}
inline constexpr const char* sourceIsDirectory = "source should not be a directory";
// A FIFO the archiver showed: the daemon's file API never answers for one.
inline constexpr const char* sourceIsFifo = "source should not be a FIFO";
inline std::string targetUnavailable(std::string_view cause) {
  return "could not open target file for exclusive writing: " + std::string(cause);
}
inline std::string copyBroken(std::string_view cause) { return "could not copy fileL " + std::string(cause); }
inline constexpr const char* copyingFile = "copying file";
inline constexpr const char* sha256Unavailable = "SHA-256 unavailable";
// A pull cut short, whatever the reason (the job's own failure says which).
inline constexpr const char* pullStop = "the pull was stopped";
inline std::string pullStopped() { return copyBroken(pullStop); }
// The way a job's files came (the "way" of its debug line), and why when not the stream.
inline constexpr const char* filesComing = "pulling files";
inline constexpr const char* wayStream = "stream";
inline constexpr const char* wayFiles = "files";
inline constexpr const char* streamEnded = "file stream ended";
inline constexpr const char* noUsableArchiver = "the copy has no usable archiver (tar)";
inline constexpr const char* pullMethodInvalid = "PULL_METHOD must be unset, empty, auto, stream or files; aborting";
// Why the files came per file (the "why" of the "pulling files" line), besides noUsableArchiver.
inline constexpr const char* perFileAsked = "PULL_METHOD=files";
inline constexpr const char* perFileFewFiles = "few files";
inline constexpr const char* perFileNoSeat = "every stream seat taken";
// Why a stream ended before the end of its list (the "why" of the "file stream ended" line),
// besides pullStop and the text of what failed.
inline constexpr const char* streamNoOutput = "no output";
inline constexpr const char* streamTooManyEntries = "more entries than paths";
inline constexpr const char* streamFileTooBig = "a file too big for the stream";
inline constexpr const char* streamTooMuchUnlanded = "too much the stream does not land";
inline constexpr const char* streamHeaderTooBig = "an entry header too big for the stream";
inline constexpr const char* streamSparseEntry = "a sparse entry";
inline constexpr const char* notTarArchive = "not a tar archive";
// The "type" of a file landed from the stream (one that comes per file has the daemon's).
inline constexpr const char* streamedFileType = "file";

// The LXD connection at start-up (fatal lines) and its failures.
inline constexpr const char* unableToGetServer = "unable to get server";
inline constexpr const char* unableToGetUser = "unable to get current user";
inline constexpr const char* unableToLoadConfig = "unable to load config";
inline constexpr const char* unreadableEnvironment = "could not read server environment";
inline constexpr const char* notPrivate = "The remote isn't a private LXD server";
inline constexpr const char* missingMigration =
    "The target server is missing the required \"container_only_migration\" API extension";

// The LXD client. Failure texts reach job failures, log lines and start-up fatal lines
// whole; those naming a URL, a path or a cause are built here, so no call site glues one.
inline std::string execWithoutStream(std::string_view fd) {
  return "the exec operation names no WebSocket for " + std::string(fd);
}
inline std::string withCause(std::string_view what, std::string_view cause) {
  return std::string(what) + ": " + std::string(cause);
}
// A reply other than a success ("<status code> <reason>", or the code alone for raw bytes).
inline std::string failedToFetch(std::string_view url, std::string_view status) {
  return "Failed to fetch " + withCause(url, status);
}
inline std::string statusLine(unsigned code, std::string_view reason) {
  return std::to_string(code) + " " + std::string(reason);
}
inline std::string unparsableReply(std::string_view url, std::string_view cause) {
  return "Failed to parse the reply of " + withCause(url, cause);
}
inline constexpr const char* notAJsonObject = "not a JSON object";
inline std::string unknownReplyType(std::string_view url) { return "Unknown reply type from " + std::string(url); }
inline std::string replyTooLarge(std::size_t limit) { return "reply larger than " + std::to_string(limit) + " bytes"; }
inline constexpr const char* noOperationNamed = "The daemon's reply names no operation";
inline constexpr const char* serverRecordNotObject = "The server record is not an object";
inline constexpr const char* listingNotList = "The container listing is not a list";
inline constexpr const char* containerRecordNotObject = "The container record is not an object";
inline constexpr const char* operationRecordNotObject = "The operation record is not an object";
inline constexpr const char* operationWithoutStatus = "The operation record has no status code";
// The transport: "<Method> \"<url>\": <cause>" as the daemon's own client words it.
inline std::string requestFailed(std::string_view method, std::string_view url, std::string_view cause) {
  return std::string(method) + " \"" + std::string(url) + "\": " + std::string(cause);
}
inline std::string tooManyRedirects(std::size_t count) { return "stopped after " + std::to_string(count) + " redirects"; }
inline std::string invalidRedirect(std::string_view location) {
  return "invalid redirect location: " + std::string(location);
}
inline std::string bodyReadFailed(std::string_view cause) { return "reading the response body: " + std::string(cause); }
inline constexpr const char* closedEarly = "the daemon closed the connection early";
inline constexpr const char* readInterrupted = "the read was interrupted";
// The daemon's answer to a wait for an operation it no longer holds (it keeps an ended one for
// about five seconds).
inline constexpr const char* operationNotFound = "Operation not found";
inline constexpr const char* bodyReadElsewhere = "the body is read by its own reader";
inline std::string dialUnixFailed(std::string_view path, std::string_view cause) {
  return "dial unix " + withCause(path, cause);
}
inline std::string unableToConnect(std::string_view hostPort) { return "Unable to connect to: " + std::string(hostPort); }
inline std::string lookupFailed(std::string_view host, std::string_view cause, std::string_view hostPort) {
  return "lookup " + withCause(host, withCause(cause, unableToConnect(hostPort)));
}
inline constexpr const char* serverNameNotSet = "cannot set the TLS server name";
inline std::string handshakeFailed(std::string_view cause) { return "TLS handshake: " + std::string(cause); }
inline std::string proxyConnectFailed(std::string_view cause) { return "proxy CONNECT: " + std::string(cause); }
// TLS material; the OpenSSL reason replaces the texts that stand for one when it has one.
inline constexpr const char* missingClientCertificate = "Missing TLS client certificate and key";
inline constexpr const char* invalidRemoteCertificate = "Invalid remote certificate";
inline constexpr const char* noUsableCipher = "no usable cipher suite";
inline constexpr const char* keyMismatch = "private key does not match the certificate";
inline constexpr const char* cannotTrustRemote = "cannot trust the remote certificate";
// The configuration and its remotes.
inline std::string noSuchRemote(std::string_view name) { return "The remote \"" + std::string(name) + "\" doesn't exist"; }
inline std::string unsupportedRemoteAddress(std::string_view addr) {
  return "Unsupported remote address: " + std::string(addr);
}
inline std::string invalidRemoteAddress(std::string_view addr) { return "Invalid remote address: " + std::string(addr); }
inline std::string userLookupFailed(unsigned uid, std::string_view cause) {
  return "user: lookup userid " + withCause(std::to_string(uid), cause);
}
inline std::string unknownUser(unsigned uid) { return "user: unknown userid " + std::to_string(uid); }
inline std::string unreadableConfigFile(std::string_view cause) {
  return "Unable to read the configuration file: " + std::string(cause);
}
inline std::string undecodableConfig(std::string_view cause) {
  return "Unable to decode the configuration: " + std::string(cause);
}
// Why a config.yml does not decode (undecodableConfig's cause).
inline std::string notAScalar(std::string_view what) { return std::string(what) + ": expected a scalar"; }
inline std::string notAMapping(std::string_view what) { return std::string(what) + ": expected a mapping"; }
inline std::string remoteNotAMapping(std::string_view name) { return notAMapping("remote \"" + std::string(name) + "\""); }
inline constexpr const char* documentNotAMapping = "the document is not a mapping";
inline std::string openFailed(std::string_view path, std::string_view cause) { return "open " + withCause(path, cause); }
inline std::string readFailed(std::string_view path, std::string_view cause) { return "read " + withCause(path, cause); }
inline constexpr const char* fileTooLarge = "file too large";
// Recorded output read piece by piece: a ranged answer that does not follow on from what was
// already read.
inline std::string unexpectedRange(std::string_view url, std::string_view contentRange) {
  return "Unexpected Content-Range from " + withCause(url, "\"" + std::string(contentRange) + "\"");
}

}  // namespace skiff::wire
