// The names a finished job landed, as its caller asks for them with its last poll: a real
// job on the lab's daemon, with names a script would trip on, and the manifest on.

#include <chrono>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/source_suite.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::jobs::test {
namespace {

using skiff::test::BackupService;
using skiff::test::httpRequest;
using skiff::test::jobBody;
using skiff::test::Reply;

// Polls the job with `headers` until it is no longer running (a fresh job may answer 404 for
// a moment); the answer that collected it.
Reply collect(const BackupService& service, const std::string& id, const std::map<std::string, std::string>& headers) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  Reply r;
  bool sawLocked = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::map<std::string, std::string> h = headers;
    h["Request-Id"] = id;
    r = httpRequest(service.port(), "GET", "/backup", "", h);
    sawLocked = sawLocked || r.status == 423;
    if (r.status != 423 && (r.status != 404 || sawLocked)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return r;
}

class LandedNames : public skiff::test::SourceSuite {
 protected:
  // A leading dash, a blank, a carriage return, a backslash, and a name that is no UTF-8.
  static void SetUpTestSuite() {
    setUpSource("skt-names-",
                "mkdir -p /d && printf 1 > /d/-dash && printf 2 > '/d/a b' && printf 3 > \"$(printf '/d/cr\\r')\" && "
                "printf 4 > '/d/back\\slash' && printf 5 > \"$(printf '/d/\\351t\\351')\"");
  }
  // Listed out of any sorted order: the answer keeps the landing order.
  static std::string job() {
    return jobBody(source_->name(),
                   "printf '/d/%s\\n' 'back\\slash' -dash \"$(printf '\\351t\\351')\" 'a b' \"$(printf 'cr\\r')\"",
                   {"default"}, true);
  }
};

TEST_F(LandedNames, AFinishedJobTellsItsNamesInLandingOrderWhenAskedAndOnlyThen) {
  BackupService service(std::nullopt, {{"MANIFEST", "1"}});
  Reply posted = service.post(job());
  ASSERT_EQ(posted.status, 202) << posted.body;
  std::string id = posted.requestId();
  Reply r = collect(service, id, {{"Accept", "text/html, application/json;q=0.9"}});
  ASSERT_EQ(r.status, 200) << r.body << service.log();
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  boost::json::parse_options bytes;
  bytes.allow_invalid_utf8 = true;
  boost::json::value body = boost::json::parse(r.body, {}, bytes);
  ASSERT_TRUE(body.is_object() && body.as_object().size() == 1) << r.body;
  std::vector<std::string> names;
  for (auto& name : body.at("files").as_array()) names.emplace_back(name.as_string());
  const std::string manifest = copyOf(id) + ".sha256";
  const std::vector<std::string> expected = {"back\\slash", "-dash", "\351t\351", "a b", "cr\r", manifest};
  EXPECT_EQ(names, expected) << r.body;
  EXPECT_EQ(skiff::test::listDir(service.destination()), std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(httpRequest(service.port(), "GET", "/backup", "", {{"Request-Id", id}, {"Accept", "application/json"}}).status,
            404)
      << "told once";

  // A caller that does not name the type gets the 200 it always got: no body.
  for (const char* accept : {"*/*", ""}) {
    SCOPED_TRACE(accept);
    service.clearDestination();
    posted = service.post(job());
    ASSERT_EQ(posted.status, 202) << posted.body;
    std::map<std::string, std::string> headers;
    if (*accept) headers["Accept"] = accept;
    r = collect(service, posted.requestId(), headers);
    EXPECT_EQ(r.status, 200) << r.body << service.log();
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "");
  }

  // A failed job answers as before, names asked for or not.
  posted = service.post(jobBody(source_->name(), "echo /d/missing", {"default"}, true));
  ASSERT_EQ(posted.status, 202) << posted.body;
  r = collect(service, posted.requestId(), {{"Accept", "application/json"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not open file in src container: Not Found\n");
}

}  // namespace
}  // namespace skiff::jobs::test
