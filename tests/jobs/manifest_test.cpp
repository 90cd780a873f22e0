// The checksum manifest (MANIFEST=1): what lands beside a real job's files verifies them with
// the system's own sha256sum, catches a changed byte, and follows the files' exclusive rule.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/lab.hpp"
#include "../support/source_suite.hpp"
#include "../support/temp_dir.hpp"
#include "files/manifest.hpp"

namespace skiff::jobs::test {
namespace {

namespace fs = std::filesystem;
using files::manifestLine;
using files::Sha256Stream;
using skiff::test::BackupService;
using skiff::test::jobBody;
using skiff::test::listDir;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::shellQuote;
using skiff::test::TempDir;

// `sha256sum -c` run in `dir`, as someone restoring would; gives its exit status.
int verify(const std::string& dir, const std::string& manifest, std::string* output) {
  int status = -1;
  *output = shell("cd " + shellQuote(dir) + " && sha256sum --strict -c " + shellQuote(manifest) + " 2>&1", &status);
  return status;
}

class Manifest : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    // Several chunks, an empty file, a name sha256sum escapes, and a link (pulled as its path).
    setUpSource("skt-sum-",
                "mkdir -p /d && dd if=/dev/urandom of=/d/big bs=1M count=3 2>/dev/null && printf hello > /d/a && "
                ": > /d/empty && printf x > '/d/back\\slash' && ln -s /d/a /d/link");
  }
  static std::string body(const std::string& script) { return jobBody(source_->name(), script, {"default"}, true); }
};

TEST_F(Manifest, VerifiesARealJobsDestinationAndCatchesOneChangedByte) {
  BackupService service(std::nullopt, {{"MANIFEST", "1"}});
  Reply posted = service.post(body("ls -1 /d/*"));
  ASSERT_EQ(posted.status, 202) << posted.body;
  std::string id = posted.requestId();
  Reply r = service.waitForOutcome(id);
  ASSERT_EQ(r.status, 200) << r.body << service.log();

  const std::string manifest = source_->name() + "-backup-" + id + ".sha256";
  std::set<std::string> expected = {"a", "back\\slash", "big", "empty", "link", manifest};
  EXPECT_EQ(listDir(service.destination()), expected) << "the manifest beside the files, no temporary left";
  std::string text = skiff::test::readFile(fs::path(service.destination()) / manifest);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.find("\\"), std::string::npos) << "the backslash name is escaped\n" << text;

  std::string output;
  EXPECT_EQ(verify(service.destination(), manifest, &output), 0) << output;

  // One byte in the middle of the second chunk of the large file.
  fs::path big = fs::path(service.destination()) / "big";
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(300 * 1024);
    char c = 0;
    f.get(c);
    f.seekp(300 * 1024);
    f.put(static_cast<char>(c ^ 0x01));
  }
  EXPECT_NE(verify(service.destination(), manifest, &output), 0) << output;
  EXPECT_NE(output.find("big: FAILED"), std::string::npos) << output;
  EXPECT_NE(output.find("a: OK"), std::string::npos) << output;
}

// Off by default; with it on, the manifest's name is checked with the files' names before a
// byte moves. The copy's host name is its container name, so the command can list a file
// whose base name is the manifest's.
TEST_F(Manifest, IsAbsentByDefaultAndItsNameClashesLikeAFiles) {
  {
    BackupService service;
    Reply posted = service.post(body("echo /d/a"));
    ASSERT_EQ(posted.status, 202);
    Reply r = service.waitForOutcome(posted.requestId());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(listDir(service.destination()), std::set<std::string>{"a"});
  }
  BackupService service(std::nullopt, {{"MANIFEST", "1"}});
  Reply posted = service.post(body("n=$(hostname).sha256; : > /tmp/$n; echo /d/a; echo /tmp/$n"));
  ASSERT_EQ(posted.status, 202);
  Reply r = service.waitForOutcome(posted.requestId());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not open target file for exclusive writing: File exists\n");
  EXPECT_TRUE(listDir(service.destination()).empty()) << "nothing moved";
}

// Every kind of name a job's list can carry lands, stays through a restart of the service
// over the same destination (none is taken for a leftover), and verifies with standard
// input not a terminal. (A name with a line feed cannot be listed: the list is lines.)
TEST_F(Manifest, EveryListedNameLandsSurvivesARestartAndVerifies) {
  const std::vector<std::string> names = {"-",  "-x",    "a b", "\\", "\\n", "*star", "c\rr", "cr\r", ".skiff-0-0.part",
                                          ".skiff-0123456789abcdef.tmp", ".skiff-00ff-3.part"};
  std::string script = "mkdir -p /n && cd /n && for f in";
  for (const auto& name : names) script += " " + shellQuote(name);
  script += "; do printf '%s' \"$f\" > \"./$f\"; printf '/n/%s\\n' \"$f\"; done";
  TempDir conf("skiffd-conf-"), dest("skiffd-dest-");
  std::string manifest;
  {
    BackupService service(conf, dest, std::nullopt, {{"MANIFEST", "1"}});
    Reply posted = service.post(body(script));
    ASSERT_EQ(posted.status, 202) << posted.body;
    Reply r = service.waitForOutcome(posted.requestId());
    ASSERT_EQ(r.status, 200) << r.body << service.log();
    manifest = source_->name() + "-backup-" + posted.requestId() + ".sha256";
  }
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert(manifest);
  EXPECT_EQ(listDir(dest.path()), expected);

  BackupService restarted(conf, dest, std::nullopt, {{"MANIFEST", "1"}});
  EXPECT_EQ(listDir(dest.path()), expected) << "a start-up removes no landed file\n" << restarted.log();
  for (const auto& name : names)
    EXPECT_EQ(skiff::test::readFile(fs::path(dest.path()) / name), name) << shellQuote(name);

  int status = -1;
  const std::string check = "cd " + shellQuote(dest.path()) + " && sha256sum --strict -c " + shellQuote(manifest) +
                            " </dev/null 2>&1";
  std::string output = shell(check, &status);
  EXPECT_EQ(status, 0) << output;
  { std::ofstream(fs::path(dest.path()) / "-", std::ios::binary) << "."; }  // the same size, one byte changed
  output = shell(check, &status);
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("./-: FAILED"), std::string::npos) << output;
}

// The lines are the ones sha256sum itself writes, for the names it escapes too (which a
// job's line-based list could not even name).
TEST(ManifestLine, MatchesSha256sumForEveryKindOfName) {
  TempDir dir("skiff-sum-");
  for (const std::string name : {"plain", "back\\slash", "line\nfeed", "carriage\rreturn", " lead  space", "b\\n\n"}) {
    SCOPED_TRACE(name);
    std::string content = "content of " + name + std::string(100000, 'x');
    std::ofstream(fs::path(dir.path()) / name, std::ios::binary) << content;
    Sha256Stream digest;
    digest.update(content.data(), 7);  // fed in pieces, as chunks come
    digest.update(content.data() + 7, content.size() - 7);
    std::string expected = shell("cd " + shellQuote(dir.path()) + " && sha256sum -- " + shellQuote(name));
    EXPECT_EQ(manifestLine(digest.finish(), name), expected);
  }
}

}  // namespace
}  // namespace skiff::jobs::test
