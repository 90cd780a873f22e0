#pragma once
// Turns the source container's record into the description of its copy.

#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace skiff::jobs {

// The copy's profiles from the job's edits, starting from none: "-" empties the list,
// "-x" removes x, any other entry adds itself once. An empty entry names no profile and is
// skipped. The daemon applies profiles in list order, later ones winning, so the list
// keeps the order in which the profiles were first added.
std::vector<std::string> editProfiles(const std::vector<std::string>& edits);

// Drops the keys whose first 8 bytes are "volatile" (the bare key included), which
// describe the source's own runtime state, but keeps "volatile.base_image", which the
// copy request names as its base.
void dropVolatileKeys(boost::json::object& config);

// Sets "profiles", "ephemeral" and the cleaned "config" of `record`.
void editCopyDescription(boost::json::object& record, const std::vector<std::string>& profileEdits,
                         bool ephemeral);

// Marks the copy as made by the job `jobId` (a user config key the daemon keeps): recovery
// acts on a copy only when its name and this mark both say it is the job's.
void markCopy(boost::json::object& record, const std::string& jobId);
bool isMarkedFor(const boost::json::object& record, const std::string& jobId);

}  // namespace skiff::jobs
