#pragma once
// The texts of the job store and of a job's life around it (its record, its seat among the
// jobs in flight, its recovery), under the same rules as wire_texts.hpp: byte for byte as
// callers and log readers see them, each in one place.

#include <cstddef>
#include <string>
#include <string_view>

namespace skiff::wire {

// The job store in the state directory: start-up's fatal lines (directory= or file=, and
// error= or pid=), what recovery logs, and the failures a caller meets when a write fails.
inline constexpr const char* stateDirUnusable = "state directory not usable; aborting";
inline constexpr const char* storeInUse = "job store in use by another process; aborting";
inline constexpr const char* storeUnreadable = "job store cannot be opened; aborting";
inline constexpr const char* storeNotOurs = "not a job store of this service";
inline constexpr const char* stateDirForeignOwner = "owned by another user than the service's";
inline constexpr const char* stateDirOpenToOthers = "writable by group or others";
inline constexpr const char* lockNotAFile = "the lock is not a regular file";
inline constexpr const char* storeEmptyFile = "an empty file, not a job store of this service";
inline constexpr const char* stateDirDeleted = "the state directory was deleted while the service ran";
inline std::string storeVersionUnknown(long long version) {
  return "job store of an unknown version " + std::to_string(version);
}
inline constexpr const char* storeNoWal = "write-ahead logging not available";
inline constexpr const char* storeRecovered = "job store recovered";
inline constexpr const char* recoveringCopy = "stopping the copy of an interrupted job";
// The config key that marks a copy as made by a job (its value the job id), and the line of
// recovery leaving alone a container that has a job's copy name but not its mark.
inline constexpr const char* copyMarkKey = "user.skiff.job";
inline constexpr const char* copyNotOurs = "container not marked as this job's copy: left alone";
// A copy its job could not stop (the daemon away, the link cut): one line when the stop
// becomes owed, one when the daemon at last says the copy is stopped or gone.
inline constexpr const char* copyStopOwed = "copy stop owed: asking the daemon again until it is done";
inline constexpr const char* copyStopPaid = "owed copy stop done";
inline constexpr const char* interrupted = "interrupted: the service stopped before the job ended";
inline std::string jobNotStored(std::string_view cause) {
  return "the job could not be stored: " + std::string(cause);
}
inline std::string outcomeNotStored(std::string_view cause) {
  return "the job's outcome could not be stored: " + std::string(cause);
}
inline constexpr const char* storeWriteFailed = "job store write failed";
// MAX_JOBS: the refusal's body and its warning line (max_jobs=).
inline std::string tooManyJobs(std::size_t max) {
  return "too many jobs in flight: at most " + std::to_string(max) + " are taken at once, try again later";
}
// A test build's pause point, reached (base/fault_point.hpp): a line of its own on standard error.
inline std::string faultPointReached(std::string_view point) { return "fault point " + std::string(point) + " reached\n"; }
inline constexpr const char* tooManyJobsLine = "job refused: too many jobs in flight";

}  // namespace skiff::wire
