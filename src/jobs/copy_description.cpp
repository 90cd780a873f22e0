/*
 * Edits a container's JSON record in place into the description of its copy, and writes and checks
 * the mark that ties a copy to its job.
 */
#include "jobs/copy_description.hpp"

#include <algorithm>
#include <string_view>

#include <boost/json/array.hpp>

#include "base/wire_texts.hpp"


namespace skiff::jobs {

std::vector<std::string> editProfiles(const std::vector<std::string>& edits) {
  std::vector<std::string> profiles;
  // Order matters: "a", "b", "-a", "a" gives b, a, because a removed profile rejoins at the end.
  for (const auto& entry : edits) {
    if (entry.empty()) continue;
    if (entry == "-") {
      profiles.clear();
    } else if (entry.front() == '-') {
      std::erase(profiles, entry.substr(1));
    } else if (std::find(profiles.begin(), profiles.end(), entry) == profiles.end()) {
      profiles.push_back(entry);
    }
  }
  return profiles;
}

void dropVolatileKeys(boost::json::object& config) {
  // Erasing moves the last entry into the gap, so the returned position must be examined before
  // advancing.
  for (auto it = config.begin(); it != config.end();) {
    std::string_view key = it->key();
    if (key.substr(0, 8) == "volatile" && key != "volatile.base_image")
      it = config.erase(it);
    else
      ++it;
  }
}

void editCopyDescription(boost::json::object& record, const std::vector<std::string>& profileEdits,
                         bool ephemeral) {
  boost::json::array profiles;
  for (auto& name : editProfiles(profileEdits)) profiles.emplace_back(name);
  // Replaces the source's own profiles; without edits the list is empty.
  record["profiles"] = std::move(profiles);
  record["ephemeral"] = ephemeral;
  if (auto* config = record.if_contains("config"); config && config->is_object())
    dropVolatileKeys(config->as_object());
}

void markCopy(boost::json::object& record, const std::string& jobId) {
  boost::json::value& config = record["config"];
  // operator[] inserts null for a missing key; that or any other non-object is replaced, since
  // as_object() would throw.
  if (!config.is_object()) config = boost::json::object{};
  config.as_object()[wire::copyMarkKey] = jobId;
}

bool isMarkedFor(const boost::json::object& record, const std::string& jobId) {
  const auto* config = record.if_contains("config");
  if (!config || !config->is_object()) return false;
  const auto* mark = config->as_object().if_contains(wire::copyMarkKey);
  // A missing or non-string mark counts as another's, so recover() leaves that container alone.
  return mark && mark->is_string() && mark->get_string() == jobId;
}

}  // namespace skiff::jobs
