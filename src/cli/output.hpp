#pragma once
// What skiff prints: machine output for --json, the progress line on a terminal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace skiff::cli {

// {"id":..,"status":..} with "error" when there is one, and "files" (the landed names) when
// they are known; one line.
std::string jobJson(std::string_view id, std::string_view status, const std::optional<std::string>& error,
                    const std::vector<std::string>* files = nullptr);

// The landed names for --print-files (each and a line feed) or --print0 (each and a NUL).
// A name with a line feed has no line form: nothing then, for the caller to refuse.
std::optional<std::string> fileListText(const std::vector<std::string>& files, bool nulls);

// The job ids in the body of GET /backup/list; a failure when it is not an array of strings.
Result<std::vector<std::string>> parseJobList(std::string_view body);
// The ids as a JSON array; one line.
std::string jobListJson(const std::vector<std::string>& ids);

// "\rjob <id>: <state> <seconds>s" ending in an erase to the end of the line, so a shorter
// line overwrites a longer one cleanly.
std::string progressLine(std::string_view id, std::string_view state, std::chrono::seconds waited);

}  // namespace skiff::cli
