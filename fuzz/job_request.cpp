// The job body decoder.
//
// Properties: decoding never throws and a failure has a text; a decoded job, encoded again
// with every field in its exact key, decodes to the same job; and decoding over a job that
// already holds other values gives the same as decoding fresh, but for what null and a
// partial body keep (checked here on the re-encoded body, which names every field).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "jobs/job_request.hpp"

namespace {

using skiff::jobs::JobRequest;

// Names the broken property, then aborts: the fuzzer keeps the input.
[[noreturn]] void broken(int line, const char* what) {
  std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
  std::abort();
}
#define check(property) ((property) ? (void)0 : broken(__LINE__, #property))

bool same(const JobRequest& a, const JobRequest& b) {
  return a.name == b.name && a.ephemeral == b.ephemeral && a.profileEdits == b.profileEdits &&
         a.command == b.command && a.environment == b.environment;
}

std::string encode(const JobRequest& job) {
  boost::json::object o;
  o["Name"] = job.name;
  o["Ephemeral"] = job.ephemeral;
  boost::json::array profiles, command;
  for (const auto& p : job.profileEdits) profiles.emplace_back(p);
  for (const auto& c : job.command) command.emplace_back(c);
  o["Profiles"] = std::move(profiles);
  o["Command"] = std::move(command);
  boost::json::object env;
  for (const auto& [k, v] : job.environment) env[k] = v;
  o["Environment"] = std::move(env);
  return boost::json::serialize(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = skiff::jobs::decodeJobRequest(body);
  if (!decoded) {
    check(!decoded.failure().text.empty());
    return 0;
  }
  const JobRequest& job = decoded.value();
  std::string text = encode(job);
  auto again = skiff::jobs::decodeJobRequest(text);
  check(again.ok());
  check(same(again.value(), job));

  // Over a job with other values: every field is named, so only "Environment" merges.
  JobRequest over;
  over.name = "other";
  over.ephemeral = !job.ephemeral;
  over.profileEdits = {"p", "q"};
  over.command = {"c"};
  check(skiff::jobs::decodeJobRequestInto(text, over).ok());
  check(same(over, job));
  return 0;
}
