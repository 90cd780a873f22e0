#include "cli/job_body.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace skiff::cli {

std::string jobBody(const Invocation& backup) {
  boost::json::object job;
  job["Name"] = backup.name;
  job["Command"] = boost::json::array(backup.command.begin(), backup.command.end());
  job["Profiles"] = boost::json::array(backup.profiles.begin(), backup.profiles.end());
  job["Ephemeral"] = backup.ephemeral;
  // A repeated --env key: the later one wins, as it would in a shell.
  boost::json::object environment;
  for (auto& [key, value] : backup.environment) environment[key] = value;
  job["Environment"] = std::move(environment);
  return boost::json::serialize(job);
}

}  // namespace skiff::cli
