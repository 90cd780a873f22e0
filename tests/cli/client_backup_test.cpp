// The skiff binary as a cron job runs it for a backup: against a real skiffd on the lab's
// LXD, judged by its exit status, standard output and standard error, down to the file
// names it prints and the README's recipe that moves them.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"
#include "client_fixture.hpp"

namespace skiff::cli::test {
namespace {

namespace json = boost::json;
using skiff::test::readFile;
using skiff::test::TempDir;

TEST_F(Client, ABackupThatFinishesExitsZeroQuietlyWithTheFileLanded) {
  // The command's output names the file to back up. The sleep holds that output back for a second,
  // so the client has to wait for a running job.
  ClientRun run = runClient({"backup", source_->name(), "--ephemeral", "--url", serviceUrl(), "--", "sh", "-c",
                       "sleep 1; echo /d/one"});
  EXPECT_EQ(run.exit, 0) << run.err << service_->log();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "") << "no progress line when standard error is no terminal";
  EXPECT_EQ(readFile(service_->destination() + "/one"), "one\n");

  // The same through SKIFF_URL, with machine output.
  service_->clearDestination();
  // The destination was cleared first, so the file checked below can only come from this second
  // run.
  run = runClient({"backup", source_->name(), "--json", "--", "echo", "/d/one"}, {{"SKIFF_URL", serviceUrl()}});
  EXPECT_EQ(run.exit, 0) << run.err;
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "finished") << run.out;
  EXPECT_EQ(field(out, "id").size(), 16u) << run.out;
  EXPECT_FALSE(out.contains("error")) << run.out;
  EXPECT_EQ(readFile(service_->destination() + "/one"), "one\n");
  // The id was reported as finished a moment ago, so a 404 means that the service no longer keeps
  // the job.
  EXPECT_EQ(service_->status(field(out, "id")).status, 404) << "the client collected the outcome";
}

TEST_F(Client, AJobThatFailsExitsOneWithItsTextOnStandardError) {
  ClientRun run = runClient({"backup", source_->name(), "--ephemeral", "--json", "--url", serviceUrl(), "--", "echo",
                       "/d/missing"});
  EXPECT_EQ(run.exit, 1) << run.err;
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "failed") << run.out;
  EXPECT_EQ(field(out, "error"), "could not open file in src container: Not Found") << run.out;
  std::string id = field(out, "id");
  // With --json the error line still goes to standard error, and comparing the whole text rules
  // out any progress line beside it.
  EXPECT_EQ(run.err, "Error: job " + id + " failed: could not open file in src container: Not Found\n");
}

TEST_F(Client, AnUnknownContainerIsAFailedJobWithTheServicesRequestId) {
  std::string missing = skiff::test::uniqueName("skt-cli-none-");
  ClientRun run = runClient({"backup", missing, "--url", serviceUrl(), "--", "true"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  // This text has no "job <id> failed" in front, unlike that of a job whose file is missing.
  EXPECT_EQ(run.err, "Error: no such container: " + missing + "\n");

  // Here --json stands before the command word. The outcome is given as a failed job, with an id
  // that can be looked up in the service's log.
  run = runClient({"--json", "backup", missing, "--url", serviceUrl(), "--", "true"});
  EXPECT_EQ(run.exit, 1);
  json::object out = parseObject(run.out);
  EXPECT_EQ(field(out, "status"), "failed") << run.out;
  EXPECT_EQ(field(out, "error"), "no such container: " + missing) << run.out;
  EXPECT_FALSE(service_->linesOf(field(out, "id")).empty()) << "the id finds the service's log lines";
}

TEST_F(Client, TheLandedNamesOfThisJobOnlyOnStandardOutput) {
  // Another job's file in the destination is none of this job's names.
  { std::ofstream(service_->destination() + "/other") << "theirs"; }
  // printf repeats its format for each argument, which gives the lines /d/-two, /d/one and /d/a b.
  // A leading dash and a space are the names that careless printing or quoting would break.
  const std::string script = "printf '/d/%s\\n' -two one 'a b'";
  struct Case {
    std::string flag;
    std::string out;  // with --json: the "files" member as JSON text
  };
  // The length is needed because a plain literal would end at its first NUL, leaving "-two". It
  // counts 4+1, 3+1 and 3+1 characters, 13 in all.
  const Case cases[] = {
      {"--print-files", "-two\none\na b\n"},
      {"--print0", std::string("-two\0one\0a b\0", 13)},
      {"-0", std::string("-two\0one\0a b\0", 13)},
      {"--json", R"(["-two","one","a b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // Removed by name, so that every round lands its files anew while "other" stays in place to be
    // wrongly listed if the client looked at the folder.
    for (auto name : {"one", "-two", "a b"}) std::filesystem::remove(service_->destination() + "/" + name);
    ClientRun run = runClient({"backup", source_->name(), c.flag, "--ephemeral", "--url", serviceUrl(), "--", "sh", "-c", script});
    EXPECT_EQ(run.exit, 0) << run.err << service_->log();
    EXPECT_EQ(run.err, "");
    if (c.flag == "--json") {
      json::object out = parseObject(run.out);
      EXPECT_EQ(field(out, "status"), "finished") << run.out;
      // Indexing adds a null for a member that is not there, so a missing "files" shows as "null"
      // and fails the comparison.
      EXPECT_EQ(json::serialize(out["files"]), c.out) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
  }
  EXPECT_EQ(readFile(service_->destination() + "/-two"), "two");

  // A failed job prints no names.
  ClientRun run = runClient({"backup", source_->name(), "--print-files", "--ephemeral", "--url", serviceUrl(), "--",
                             "echo", "/d/missing"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
}

// The README's cron line, with its folders and the service put where this test has them.
const std::string cronRecipe =
    "set -o pipefail; d=ARCHIVE/$(date +%F) && mkdir -p \"$d\" && "
    "skiff backup SOURCE --url URL --ephemeral --print0 -- COMMAND | "
    "(cd DESTINATION && xargs -0 -r mv -t \"$d\" --)";

TEST_F(Client, TheReadmeRecipeMovesThisJobsFilesAndFailsWithTheBackup) {
  TempDir archive("skiff-archive-");
  { std::ofstream(service_->destination() + "/other") << "theirs"; }
  auto recipe = [&](const std::string& command) {
    std::string line = cronRecipe;
    // Replaces the first match only, and a key that is not in the line makes replace throw. Each
    // search also covers the values already put in, so none of them may contain a later key.
    auto put = [&line](const std::string& key, const std::string& value) { line.replace(line.find(key), key.size(), value); };
    put("ARCHIVE", archive.path());
    put("SOURCE", source_->name());
    put("URL", serviceUrl());
    put("COMMAND", command);
    put("DESTINATION", service_->destination());
    std::string client(SKIFF_CLIENT);
    // The folder of the client under test comes first in PATH, so the recipe's bare "skiff" runs
    // that binary.
    std::string path = client.substr(0, client.rfind('/')) + ":/usr/bin:/bin";
    int status = -1;
    // bash is named because the line relies on pipefail. Quoting the line as a whole leaves its
    // own quotes, "$d" and "$(date +%F)" for that bash to expand.
    skiff::test::shell("PATH=" + path + " bash -c " + skiff::test::shellQuote(line) + " 2>&1", &status);
    return status;
  };
  const std::string dated = archive.path() + "/" + skiff::test::shell("date +%F | tr -d '\\n'");

  EXPECT_EQ(recipe("find /d -type f"), 0) << service_->log();
  // The folder must hold exactly these names, so "other" would show up here had it been moved
  // along.
  EXPECT_EQ(skiff::test::listDir(dated), (std::set<std::string>{"one", "-two", "a b"}));
  EXPECT_EQ(readFile(dated + "/a b"), "three");
  EXPECT_EQ(skiff::test::listDir(service_->destination()), std::set<std::string>{"other"}) << "theirs stays";

  // A failing backup fails the line and moves nothing.
  EXPECT_NE(recipe("echo /d/missing"), 0);
  // With no names to read, xargs -r runs no mv and succeeds; it is pipefail that carries the
  // client's failure into the status checked above. The files from the first run stay as they
  // were.
  EXPECT_EQ(skiff::test::listDir(dated), (std::set<std::string>{"one", "-two", "a b"}));
  EXPECT_EQ(skiff::test::listDir(service_->destination()), std::set<std::string>{"other"});
}

}  // namespace
}  // namespace skiff::cli::test
