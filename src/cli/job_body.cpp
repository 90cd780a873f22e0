#include "cli/job_body.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/http_api.hpp"

namespace skiff::cli {

std::string jobBody(const Invocation& backup) {
  boost::json::object job;
  job[api::field::name] = backup.name;
  job[api::field::command] = boost::json::array(backup.command.begin(), backup.command.end());
  job[api::field::profiles] = boost::json::array(backup.profiles.begin(), backup.profiles.end());
  job[api::field::ephemeral] = backup.ephemeral;
  // A repeated --env key: the later one wins, as it would in a shell.
  boost::json::object environment;
  for (auto& [key, value] : backup.environment) environment[key] = value;
  job[api::field::environment] = std::move(environment);
  return boost::json::serialize(job);
}

}  // namespace skiff::cli
