#pragma once
// One backup job: what the JSON body sets, and what the service adds.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "jobs/status_stream.hpp"
#include "logging/entry.hpp"

namespace skiff::jobs {

struct BackupCommand {
  std::string Name;
  std::string destName;
  bool Ephemeral = false;
  std::vector<std::string> Profiles;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::string id;
  std::chrono::system_clock::time_point timestamp;
  logging::Entry log;
  boost::json::object dstCt;
  std::shared_ptr<StatusStream> err;
};

// Decodes a JSON body into `job`: exact key match first, then without regard to case;
// null leaves a field as it is or empties a list or table; a later key wins, and a
// repeated "Environment" merges. The failure's text is the decoder's.
Result<void> decodeBackupCommand(std::string_view body, BackupCommand& job);

}  // namespace skiff::jobs
