#include "jobs/copy_description.hpp"

#include <string_view>

#include <boost/json/array.hpp>

#include "jobs/simple_set.hpp"

namespace skiff::jobs {

std::vector<std::string> editProfiles(const std::vector<std::string>& edits) {
  SimpleSet profiles;
  for (const auto& entry : edits) {
    if (entry.empty()) continue;
    if (entry == "-")
      profiles.Flush();
    else if (entry.front() == '-')
      profiles.Remove(entry.substr(1));
    else
      profiles.Add(entry);
  }
  return profiles.ToArray();
}

void dropVolatileKeys(boost::json::object& config) {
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
  record["profiles"] = std::move(profiles);
  record["ephemeral"] = ephemeral;
  if (auto* config = record.if_contains("config"); config && config->is_object())
    dropVolatileKeys(config->as_object());
}

}  // namespace skiff::jobs
