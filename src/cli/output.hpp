#pragma once
// What skiff prints: machine output for --json, the progress line on a terminal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace skiff::cli {

// {"id":..,"status":..} with "error" when there is one; one line.
std::string jobJson(std::string_view id, std::string_view status, const std::optional<std::string>& error);

// The job ids in the body of GET /backup/list; a failure when it is not an array of strings.
Result<std::vector<std::string>> parseJobList(std::string_view body);
// The ids as a JSON array; one line.
std::string jobListJson(const std::vector<std::string>& ids);

// "\rjob <id>: <state> <seconds>s" ending in an erase to the end of the line, so a shorter
// line overwrites a longer one cleanly.
std::string progressLine(std::string_view id, std::string_view state, std::chrono::seconds waited);

}  // namespace skiff::cli
