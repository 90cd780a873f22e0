#pragma once
// What a caller asks for in a job's JSON body.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace skiff::jobs {

struct JobRequest {
  std::string name;                               // "Name": the source container
  bool ephemeral = false;                         // "Ephemeral"
  std::vector<std::string> profileEdits;          // "Profiles": "x" adds, "-x" removes, "-" empties
  std::vector<std::string> command;               // "Command"
  std::map<std::string, std::string> environment; // "Environment"
};

// Decodes a JSON body: exact key match first, then without regard to case; null leaves a
// field as it is or empties a list or table; a later key wins, and a repeated
// "Environment" merges. The failure's text is the decoder's.
Result<JobRequest> decodeJobRequest(std::string_view body);
// The same, over the fields `into` already holds.
Result<void> decodeJobRequestInto(std::string_view body, JobRequest& into);

}  // namespace skiff::jobs
