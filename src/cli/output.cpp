/*
 * Builds the strings that commands print and reads the service's job list, doing no I/O of its
 * own. JSON is built as values and then serialized, so quotes and line feeds inside names are
 * escaped and the one raw line feed is the one added at the end.
 */
#include "cli/output.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cli/texts.hpp"

namespace skiff::cli {

std::string jobJson(std::string_view id, std::string_view status, const std::optional<std::string>& error,
                    const std::vector<std::string>* files) {
  boost::json::object out;
  out["id"] = id;
  out["status"] = status;
  if (error) out["error"] = *error;
  if (files) out["files"] = boost::json::array(files->begin(), files->end());
  return boost::json::serialize(out) + "\n";
}

std::optional<std::string> fileListText(const std::vector<std::string>& files, bool nulls) {
  std::string text;
  for (const auto& name : files) {
    // One such name voids the whole text: "a" and "b\nc" give nullopt, not "a\n". With nulls the
    // same names pass, as NUL ends each.
    if (!nulls && name.find('\n') != std::string::npos) return std::nullopt;
    text += name;
    text += nulls ? '\0' : '\n';
  }
  return text;
}

Result<std::vector<std::string>> parseJobList(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_array()) return fail(texts::notAJobList);
  std::vector<std::string> ids;
  for (auto& v : parsed.get_array()) {
    // A single element of another type fails the whole list, so callers never see a partial one.
    if (!v.is_string()) return fail(texts::notAJobList);
    ids.emplace_back(v.get_string());
  }
  return ids;
}

std::string jobListJson(const std::vector<std::string>& ids) {
  boost::json::array out(ids.begin(), ids.end());
  return boost::json::serialize(out) + "\n";
}

std::string progressLine(std::string_view id, std::string_view state, std::chrono::seconds waited) {
  return texts::progressLine(id, state, waited.count());
}

}  // namespace skiff::cli
