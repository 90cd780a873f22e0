// Backup jobs from the caller's POST to the files on disk, through the real skiffd binary
// against the real LXD daemon.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/lab.hpp"
#include "../support/backup_service.hpp"
#include "../support/source_suite.hpp"
#include "../support/container_state.hpp"

namespace skiff::jobs::test {
namespace {

using skiff::test::containerState;

namespace fs = std::filesystem;
namespace json = boost::json;
using skiff::test::BackupService;
using skiff::test::jobBody;
using skiff::test::lineIndex;
using skiff::test::listDir;
using skiff::test::logFields;
using skiff::test::readFile;
using skiff::test::Reply;
using skiff::test::shell;
using skiff::test::shellQuote;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The daemon's own record of a container, as its REST API gives it.
json::object containerRecord(const std::string& name) {
  std::string out = shell("curl -s --unix-socket " + shellQuote(skiff::test::lxdSocket()) + " lxd/1.0/containers/" + name);
  auto reply = json::parse(out).as_object();
  if (!reply["metadata"].is_object()) return {};
  return reply["metadata"].as_object();
}

// One skiffd and one running source container for all the jobs of this file.
class BackupJobs : public skiff::test::SourceSuite {
 protected:
  static void SetUpTestSuite() {
    setUpSource("skt-job-",
                "mkdir -p /d/a /d/b /many && printf 'secret\\n' > /d/secret && chmod 600 /d/secret && "
                "printf '#!/bin/sh\\n' > /d/run && chmod 755 /d/run && printf blank > '/d/trail ' && "
                "printf cr > \"$(printf '/d/crlf\\r')\" && printf one > /d/a/same && printf two > /d/b/same && "
                "printf new > /d/new1 && printf theirs > /d/exists.txt && "
                "i=0; while [ $i -lt 1000 ]; do i=$((i+1)); echo $i > /many/f$i; done",
                With::sharedService);
  }

  // Posts a job that must be accepted; gives its id.
  std::string submit(const std::string& body) {
    Reply r = skiffd_->post(body);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.requestId().size(), 16u);
    return r.requestId();
  }
  fs::path dest() const { return skiffd_->destination(); }

  // The shared service, by the name the cases of this file know it.
  static inline const std::unique_ptr<BackupService>& skiffd_ = service_;
};

TEST_F(BackupJobs, ASuccessfulJobPullsTheFilesReportsOnceAndStopsItsCopy) {
  for (bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "kept");
    skiffd_->clearDestination();
    std::string id = submit(jobBody(source_->name(), "sleep 2; printf '/d/secret\\n/d/run\\n'", {"default"}, ephemeral));

    bool sawLocked = false;
    Reply outcome = skiffd_->waitForOutcome(id, &sawLocked);
    EXPECT_TRUE(sawLocked) << "a running job answers 423";
    ASSERT_EQ(outcome.status, 200) << outcome.body << skiffd_->log();
    EXPECT_EQ(skiffd_->status(id).status, 404) << "the outcome is given once";
    auto ids = skiffd_->list();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);

    EXPECT_EQ(listDir(dest()), (std::set<std::string>{"secret", "run"}));
    EXPECT_EQ(readFile(dest() / "secret"), "secret\n");
    EXPECT_EQ(modeOf(dest() / "secret"), 0600u);
    EXPECT_EQ(modeOf(dest() / "run"), 0755u);

    auto lines = skiffd_->linesOf(id);
    int completed = lineIndex(lines, "level=info msg=\"operation completed\"");
    int stopping = lineIndex(lines, "level=debug msg=\"stopping lxc\"");
    int stopped = lineIndex(lines, "level=debug msg=\"lxc stopped\"");
    EXPECT_GE(completed, 0);
    EXPECT_GT(stopping, completed);
    EXPECT_GT(stopped, stopping);
    EXPECT_EQ(lineIndex(lines, "level=error"), -1);
    int finished = lineIndex(lines, "msg=\"exec operation finished\"");
    ASSERT_GE(finished, 0);
    auto fields = logFields(lines[finished]);
    EXPECT_EQ(fields["stdout_bytes"], "17") << lines[finished];
    EXPECT_EQ(fields["copy"], copyOf(id)) << lines[finished];

    EXPECT_EQ(containerState(copyOf(id)), ephemeral ? "" : "STOPPED");
    EXPECT_TRUE(skiff::test::execOutputOnHost(copyOf(id)).empty()) << "the command's recorded output is deleted";
  }
}

TEST_F(BackupJobs, TheCopyCarriesTheEditedProfilesAndNotTheSourcesVolatileKeys) {
  const std::string p1 = skiff::test::uniqueName("skt-pa-"), p2 = skiff::test::uniqueName("skt-pb-");
  shell("lxc profile create " + p1 + " >/dev/null 2>&1; lxc profile create " + p2 + " >/dev/null 2>&1");
  shell("lxc config set " + source_->name() + " user.volatile keep");

  json::array edits{"default", p1, "-", "default", p2, p1, "-" + p1, "--" + p2, ""};
  std::string id = submit(jobBody(source_->name(), "true", edits));
  Reply outcome = skiffd_->waitForOutcome(id);
  // No paths: the pull refuses the empty list, and the copy is kept, stopped, to look at.
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "invalid source or target\n");

  // The failure is offered before the copy is stopped; look once it is.
  EXPECT_TRUE(skiffd_->waitForLine(id, "msg=\"lxc stopped\""));
  json::object copy = containerRecord(copyOf(id));
  json::object source = containerRecord(source_->name());
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy["profiles"], (json::array{"default", p2}));

  auto& config = copy["config"].as_object();
  auto& sourceConfig = source["config"].as_object();
  EXPECT_EQ(config["volatile.base_image"], sourceConfig["volatile.base_image"]);
  EXPECT_EQ(config["user.volatile"], "keep");
  // Identity keys handed on would make the copy a twin of its source (or the copy fail).
  for (const char* key : {"volatile.uuid", "volatile.cloud-init.instance-id"})
    if (sourceConfig.contains(key)) {
      EXPECT_NE(config[key], sourceConfig[key]) << key;
    }

  skiff::test::lxc("delete --force " + copyOf(id));

  // The daemon applies profiles in list order, later ones winning: the order is the job's.
  std::string ordered = submit(jobBody(source_->name(), "true", json::array{p2, "default", p1}));
  EXPECT_EQ(skiffd_->waitForOutcome(ordered).status, 500);
  EXPECT_TRUE(skiffd_->waitForLine(ordered, "msg=\"lxc stopped\""));
  EXPECT_EQ(containerRecord(copyOf(ordered))["profiles"], (json::array{p2, "default", p1}));
  skiff::test::lxc("delete --force " + copyOf(ordered));

  shell("lxc profile delete " + p1 + " >/dev/null 2>&1; lxc profile delete " + p2 + " >/dev/null 2>&1");
  shell("lxc config unset " + source_->name() + " user.volatile");
}

TEST_F(BackupJobs, TheCommandGetsItsEnvironmentAndItsOutputIsReadAsPaths) {
  // A non-zero exit status with valid paths still succeeds.
  const std::string script =
      "echo \"$HOME $USER $EXTRA\" > /tmp/env; "
      "printf '/tmp/env\\n\\n   \\n/d/trail \\n /d/secret\\nrel/x\\n/d/crlf\\r\\n'; exit 3";
  std::string id = submit(jobBody(source_->name(), script, {"default"}, false,
                                  json::object{{"HOME", "/srv"}, {"EXTRA", "x y"}}));
  Reply outcome = skiffd_->waitForOutcome(id);
  ASSERT_EQ(outcome.status, 200) << outcome.body;

  EXPECT_EQ(listDir(dest()), (std::set<std::string>{"env", "trail ", "crlf\r"}));
  EXPECT_EQ(readFile(dest() / "env"), "/srv root x y\n");
  EXPECT_EQ(readFile(dest() / "trail "), "blank");
  EXPECT_EQ(readFile(dest() / "crlf\r"), "cr");

  auto lines = skiffd_->linesOf(id);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("level=error msg=\"invalid filename\"") != std::string::npos; }),
            2);
  int invalid = lineIndex(lines, "msg=\"invalid filename\"");
  ASSERT_GE(invalid, 0);
  EXPECT_EQ(lines[invalid].find("rel/x"), std::string::npos) << "the line names no file";
}

TEST_F(BackupJobs, AFailedJobReportsItsCauseOnceAndLeavesOnlyWhatWasThere) {
  struct Case {
    const char* name;
    std::string script;
    std::string failure;  // the start of the answer's body
    json::array profiles = {"default"};
  };
  const Case cases[] = {
      {"no paths", "true", "invalid source or target\n"},
      {"missing source", "echo /d/new1; echo /d/missing", "could not open file in src container: Not Found\n"},
      {"directory", "echo /d/new1; echo /d", "source should not be a directory\n"},
      {"existing target", "echo /d/new1; echo /d/exists.txt",
       "could not open target file for exclusive writing: File exists\n"},
      {"one base name twice", "echo /d/new1; echo /d/a/same; echo /d/b/same",
       "could not open target file for exclusive writing: File exists\n"},
      // Without a profile that gives a root disk the daemon's copy operation fails.
      {"copy operation fails", "echo /d/new1", "Failed creating instance record", json::array{}},
      // An unknown profile makes the daemon refuse the copy request itself.
      {"copy request refused", "echo /d/new1", "Requested profile \"skt-no-such-profile\" doesn't exist\n",
       json::array{"default", "skt-no-such-profile"}},
  };
  { std::ofstream(dest() / "exists.txt") << "mine"; }

  // All at once: copies of one container take turns, the rest overlaps. The two failing
  // copies go last, once the others are done: LXD 5.0.2 has been seen to leave the copy
  // that follows a failed copy of a running container in "Creating instance" for ever.
  const std::size_t firstCopyFailure = 5;
  std::vector<std::string> ids(std::size(cases));
  auto submitCases = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) ids[i] = submit(jobBody(source_->name(), cases[i].script, cases[i].profiles));
  };
  submitCases(0, firstCopyFailure);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i == firstCopyFailure) submitCases(firstCopyFailure, ids.size());
    Reply outcome = skiffd_->waitForOutcome(ids[i]);
    EXPECT_EQ(outcome.status, 500);
    EXPECT_EQ(outcome.body.rfind(c.failure, 0), 0u) << outcome.body;
    EXPECT_EQ(skiffd_->status(ids[i]).status, 404);

    auto lines = skiffd_->linesOf(ids[i]);
    const std::string name = c.name;
    bool copyMade = name != "copy operation fails" && name != "copy request refused";
    const char* message = copyMade                        ? "msg=\"copy failed\""
                          : name == "copy operation fails" ? "msg=\"copy operation failed\""
                                                           : "msg=\"failed to send copy command\"";
    EXPECT_GE(lineIndex(lines, std::string("level=error ") + message), 0) << skiffd_->log();
    // The copy is stopped whenever it was made (after the failure is offered); a copy that
    // failed is not there to stop.
    if (copyMade) {
      EXPECT_TRUE(skiffd_->waitForLine(ids[i], "msg=\"lxc stopped\""));
    } else {
      EXPECT_EQ(lineIndex(lines, "msg=\"stopping lxc\""), -1);
      EXPECT_EQ(lineIndex(lines, "failed to update lxc state"), -1);
    }
    EXPECT_EQ(containerState(copyOf(ids[i])), copyMade ? "STOPPED" : "");
    EXPECT_TRUE(skiff::test::execOutputOnHost(copyOf(ids[i])).empty());
  }
  EXPECT_EQ(listDir(dest()), (std::set<std::string>{"exists.txt"}));
  EXPECT_EQ(readFile(dest() / "exists.txt"), "mine");
}

TEST_F(BackupJobs, TwoJobsOfOneRunningContainerAtOnceBothFinishFiveTimesOver) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    skiffd_->clearDestination();
    std::string a = submit(jobBody(source_->name(), "echo /d/a/same"));
    std::string b = submit(jobBody(source_->name(), "echo /d/run"));
    EXPECT_EQ(skiffd_->waitForOutcome(a, nullptr, std::chrono::seconds(120)).status, 200);
    EXPECT_EQ(skiffd_->waitForOutcome(b, nullptr, std::chrono::seconds(120)).status, 200);
    EXPECT_EQ(listDir(dest()), (std::set<std::string>{"same", "run"}));
  }
  skiff::test::deleteContainersWithPrefix(source_->name() + "-backup-");
}

TEST_F(BackupJobs, AThousandFilesArriveWhole) {
  std::string id = submit(jobBody(source_->name(), "for f in /many/*; do echo $f; done"));
  Reply outcome = skiffd_->waitForOutcome(id);
  ASSERT_EQ(outcome.status, 200) << outcome.body;
  auto names = listDir(dest());
  ASSERT_EQ(names.size(), 1000u);
  EXPECT_EQ(readFile(dest() / "f1"), "1\n");
  EXPECT_EQ(readFile(dest() / "f1000"), "1000\n");
}

TEST_F(BackupJobs, EverySubmissionAnswer) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answerStart;  // of the body; empty: the body is empty
  };
  std::string upper = source_->name();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Case cases[] = {
      {"no name", R"({"Command":["true"]})", 400, ""},
      {"empty name", R"({"Name":""})", 400, ""},
      {"null body", "null", 400, ""},
      {"unknown name", R"({"Name":"skt-no-such-container"})", 404, ""},
      {"other letter case", json::serialize(json::object{{"Name", upper}}), 404, ""},
      {"blank name", R"({"Name":"   "})", 404, ""},
      {"not json", "nope", 500, "?"},
      {"empty body", "", 500, "?"},
      {"array", "[]", 500, "?"},
      {"body over 1 MiB", R"({"Name":")" + std::string((1 << 20) + 1, 'x') + "\"}", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = skiffd_->post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answerStart.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_GT(r.body.size(), 1u);
      EXPECT_EQ(r.body.back(), '\n') << "the decoder's text and a line feed";
    }
    auto lines = skiffd_->linesOf(r.requestId());
    if (c.status == 400 && std::string(c.name) != "body over 1 MiB") {
      EXPECT_GE(lineIndex(lines, "level=debug msg=\"request given but no name present\""), 0);
    }
    if (c.status == 500) {
      EXPECT_GE(lineIndex(lines, "level=error error="), 0);
    }
    EXPECT_TRUE(skiffd_->list().empty()) << "no job was registered";
  }
  // The refused big body: one warning through the service logger, without request fields.
  bool warned = false;
  for (const std::string& line : skiff::test::splitLines(skiffd_->log())) {
    auto fields = logFields(line);
    if (fields["level"] == "warning" && fields.count("bytes")) {
      warned = true;
      EXPECT_EQ(fields.count("error"), 1u) << line;
      EXPECT_EQ(fields.count("reqID"), 0u) << line;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace skiff::jobs::test
