#pragma once
// Texts that callers and log readers see and match on: the messages of log lines and the
// failure texts that reach an HTTP body. They stay byte for byte as they are, spelling
// included ("non-existant", "fileL"), so they live here and nowhere else; tidying one is a
// change to what the service says.

#include <cstddef>
#include <string>
#include <string_view>

namespace skiff::wire {

// Start-up and the HTTP front end.
inline constexpr const char* noDestination = "No FILE_DESTINATION set; aborting";
inline constexpr const char* startingServer = "starting server on port :";  // + the port
inline constexpr const char* leftoversRemoved = "removed leftover temporary files";
inline constexpr const char* shutdownBegins = "shutting down";
inline constexpr const char* secondSignal = "second signal; exiting at once";
inline constexpr const char* shutdownDone = "stopped";
inline constexpr const char* badSetting = "invalid setting; aborting";  // name=, value=, range=
inline constexpr const char* connectionCapLowered = "connection limit lowered to fit the descriptor limit";
inline constexpr const char* serverStopped = "server stopped";
inline constexpr const char* connectionFailed = "connection failed";
// Out of descriptors: the first line of an episode, and its end with the count of retries.
inline constexpr const char* acceptFailed = "accept failed; retrying";
inline constexpr const char* acceptingAgain = "accepting connections again";
inline constexpr const char* connectionCapReached = "connection limit reached; new connections wait";
// A connection closed at a limit (limit=header|body|idle|write, client=), or for a new one.
inline constexpr const char* closedSlow = "closed slow connection";
inline constexpr const char* closedForRoom = "closed idle connection to make room";
// The opt-in settings: the metrics listener and the manifest.
inline constexpr const char* servingMetrics = "serving metrics on ";  // + METRICS_ADDRESS
inline constexpr const char* metricsListenFailed = "metrics listener ";  // + address ": " + cause
inline constexpr const char* metricsAddressInvalid = "METRICS_ADDRESS must be host:port, [v6 address]:port or :port";
inline constexpr const char* manifestInvalid = "MANIFEST must be unset, empty, 0 or 1; aborting";
inline constexpr const char* notAnAddress = "not an IP address";  // after "listen tcp <address>:<port>: "
inline constexpr const char* notifyFailed = "could not notify the service manager";

// The job submission.
inline constexpr const char* noName = "request given but no name present";
inline constexpr const char* listingFailed = "error getting containers";

// The job registry.
inline constexpr const char* adding = "adding operation";
inline constexpr const char* captured = "captured persistent operation";
inline constexpr const char* starting = "starting operations";
inline constexpr const char* deleted = "deleted persistent operation";
inline constexpr const char* deleteMissed = "tried to delete non-existant op";
inline constexpr const char* deletingOld = "deleting old cmd";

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
inline constexpr const char* stdoutPastBound = "standard output passed the ";  // + "64 MiB bound"
inline constexpr const char* tooManyFiles = "the command listed more than ";  // + "N files"
inline constexpr const char* moreInvalidFilenames = "more invalid filenames";
inline constexpr const char* unexpectedFailure = "job failed unexpectedly";
inline constexpr const char* internalError = "internal error: ";
inline constexpr const char* cancelled = "job cancelled";
inline constexpr const char* shuttingDown = "cancelled: the service is shutting down";
inline constexpr const char* stopping = "stopping lxc";
inline constexpr const char* stopped = "lxc stopped";
inline constexpr const char* stopFailed = "stopping lxc failed";

// The file pull: failure texts (those ending in ": " take the cause's text).
inline constexpr const char* invalidSourceOrTarget = "invalid source or target";
inline constexpr const char* sourceUnavailable = "could not open file in src container: ";
inline constexpr const char* sourceIsDirectory = "source should not be a directory";
inline constexpr const char* targetUnavailable = "could not open target file for exclusive writing: ";
inline constexpr const char* copyBroken = "could not copy fileL ";
inline constexpr const char* copyingFile = "copying file";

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
inline std::string withCause(std::string_view what, std::string_view cause) {
  return std::string(what) + ": " + std::string(cause);
}
// A reply other than a success ("<status code> <reason>", or the code alone for raw bytes).
inline std::string failedToFetch(std::string_view url, std::string_view status) {
  return "Failed to fetch " + withCause(url, status);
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
inline constexpr const char* noRecordedOutput = "The operation recorded no output";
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
inline std::string openFailed(std::string_view path, std::string_view cause) { return "open " + withCause(path, cause); }
inline std::string readFailed(std::string_view path, std::string_view cause) { return "read " + withCause(path, cause); }
inline constexpr const char* fileTooLarge = "file too large";

// The command-line client: usage errors (exit 2), connection errors (exit 2), job failures (exit 1).
inline constexpr const char* cliUnknownFlag = "unknown flag: ";
inline constexpr const char* cliFlagNeedsValue = "flag needs an argument: ";
inline constexpr const char* cliFlagNotForCommand = "flag not valid for this command: ";
inline constexpr const char* cliUnknownCommand = "unknown command: ";
inline constexpr const char* cliMissingName = "missing container name";
inline constexpr const char* cliMissingCommand = "missing command: give it after --";
inline constexpr const char* cliMissingId = "missing job id";
inline constexpr const char* cliTooManyArguments = "too many arguments: ";
inline constexpr const char* cliBadEnv = "invalid --env (want KEY=VALUE): ";
inline constexpr const char* cliBadTimeout = "invalid --timeout (want whole seconds above 0): ";
inline constexpr const char* cliBadUrl = "invalid service URL (want http://HOST[:PORT]): ";
inline constexpr const char* cliErrorPrefix = "Error: ";
inline constexpr const char* cliUnreachable = "cannot reach ";  // + URL + ": " + the reason
inline constexpr const char* cliUnexpectedAnswer = "unexpected answer from the service: HTTP ";
inline constexpr const char* cliNotAJobList = "the service's job list is not a JSON array of ids";
inline constexpr const char* cliNoJobId = "the service accepted the job without a Request-Id";
inline constexpr const char* cliNoSuchContainer = "no such container: ";
inline constexpr const char* cliRefused = "the service refused the job: HTTP ";  // + status [+ ": " + body]
inline constexpr const char* cliJobFailed = " failed: ";  // "job <id>" + this + the job's failure text
inline constexpr const char* cliJobLost = " was lost: the service no longer knows it";  // "job <id>" + this
inline constexpr const char* cliUnknownJob = " is unknown or its outcome was already collected";  // "job <id>" + this

}  // namespace skiff::wire
