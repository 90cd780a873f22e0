// The metrics listener (METRICS_ADDRESS) as a scraper sees it, around real jobs on the real
// LXD daemon; and what stays as it was without it.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/child_process.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/skiffd.hpp"
#include "../support/source_suite.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::frame::test {
namespace {

using namespace skiff::test;

// "name{labels}" -> value, from the sample lines of a scrape.
std::map<std::string, double> parse(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, so a label value may hold spaces and stay in the key:
    // `a{b="c d"} 3` gives the key `a{b="c d"}` and 3.
    auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::map<std::string, double> scrape(unsigned short port) {
  // A helper that returns a value can't use ASSERT, so a bad status or type is recorded as a
  // failure and the body is parsed all the same. The rfind from position 0 is a prefix test, which
  // lets parameters follow the version.
  Reply r = httpRequest(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u) << r.header("Content-Type");
  return parse(r.body);
}

// The TCP ports the process listens on: its socket descriptors matched against the kernel's
// table of listening sockets.
std::set<unsigned> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& entry : std::filesystem::directory_iterator(fdDir)) {
    // A descriptor can close between the listing and the readlink; the error code turns that into
    // a skipped entry instead of an exception.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "socket:[12345]" is 14 characters: dropping the first 8 and keeping 14 - 9 = 5 leaves
    // "12345", without the closing bracket.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The queue pair and the timer pair are each joined by a colon in the table, so each reads
      // as one word and the tenth word is the inode.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. The port is the hexadecimal part after the colon: "0100007F:1F90"
      // gives 8080. Inodes are compared as text, just as the links spelled them.
      if (state == "0A" && inodes.count(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class Metrics : public SourceSuite {
 protected:
  static void SetUpTestSuite() {
    // The sizes matter to the byte counts below: 1000 + 300000 = 301000 for one pull of both
    // files.
    setUpSource("skt-met-", "mkdir -p /m && head -c 1000 /dev/zero > /m/a && head -c 300000 /dev/zero > /m/b");
  }
};

TEST_F(Metrics, CountersMoveAsJobsRun) {
  unsigned short metricsPort = freePort();
  BackupService service(std::nullopt, {{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)}});
  // Comparing whole sets also catches a listener that nobody asked for.
  EXPECT_EQ(listeningPorts(service.process().pid()), (std::set<unsigned>{service.port(), metricsPort}));
  auto before = scrape(metricsPort);

  struct Job {
    const char* name;
    std::string body;
    int status;
  };
  // One job succeeds, one gets as far as the pull and one fails at the copy, so each failure shows
  // up under a different step label.
  const Job jobs[] = {
      {"two files", jobBody(source_->name(), "echo /m/a; echo /m/b", {"default"}, true), 200},
      {"a missing file", jobBody(source_->name(), "echo /m/a; echo /m/none", {"default"}, true), 500},
      {"an unknown profile", jobBody(source_->name(), "echo /m/a", {"skt-no-such-profile"}, true), 500},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    Reply posted = service.post(job.body);
    ASSERT_EQ(posted.status, 202) << posted.body;
    // Waiting here, before the next post, keeps a job's outcome from being mixed with that of the
    // next.
    EXPECT_EQ(service.waitForOutcome(posted.requestId()).status, job.status);
  }
  EXPECT_EQ(httpRequest(service.port(), "GET", "/metrics").status, 404) << "the main port's routes are as they were";
  // A failed job answers before its copy is stopped; the stop is still part of the job.
  auto after = scrape(metricsPort);
  // Up to 300 rounds with 100 ms pauses, so about 30 seconds plus the scrapes themselves; if the
  // gauge still isn't 0, the check below reports it.
  for (int i = 0; i < 300 && after["skiff_jobs_running"] != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = scrape(metricsPort);
  }
  // operator[] yields 0 for a name the scrape lacks, so a labelled series that first appears after
  // the jobs counts from zero.
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };

  EXPECT_EQ(moved("skiff_jobs_accepted_total"), 3);
  EXPECT_EQ(moved("skiff_jobs_finished_total"), 1);
  EXPECT_EQ(moved("skiff_jobs_failed_total{step=\"pull\"}"), 1);
  EXPECT_EQ(moved("skiff_jobs_failed_total{step=\"copy\"}"), 1);
  EXPECT_EQ(moved("skiff_jobs_failed_total{step=\"exec\"}"), 0);
  EXPECT_EQ(after["skiff_jobs_running"], 0);
  // Both files of the first job; the second may have pulled /m/a before /m/none failed it.
  EXPECT_GE(moved("skiff_pulled_files_total"), 2);
  EXPECT_LE(moved("skiff_pulled_files_total"), 3);
  // 301000 bytes from the first job, and 1000 more if the second pulled /m/a before failing.
  EXPECT_GE(moved("skiff_pulled_bytes_total"), 301000);
  EXPECT_LE(moved("skiff_pulled_bytes_total"), 302000);
  // Failed steps are timed too: the third job's copy counts here, and the second job's pull counts
  // below. Start and exec stay at 2 because the third job never reaches them.
  EXPECT_EQ(moved("skiff_step_duration_seconds_count{step=\"copy\"}"), 3);
  EXPECT_EQ(moved("skiff_step_duration_seconds_count{step=\"start\"}"), 2);
  EXPECT_EQ(moved("skiff_step_duration_seconds_count{step=\"exec\"}"), 2);
  EXPECT_EQ(moved("skiff_step_duration_seconds_count{step=\"pull\"}"), 2);
  EXPECT_GE(moved("skiff_step_duration_seconds_count{step=\"stop\"}"), 2);
  EXPECT_GT(moved("skiff_step_duration_seconds_sum{step=\"start\"}"), 0);
  EXPECT_EQ(moved("skiff_http_requests_total{status=\"202\"}"), 3);
  // The scrapes are answered with 200 as well, so a move of exactly 1 also shows that the metrics
  // listener's own requests aren't counted.
  EXPECT_EQ(moved("skiff_http_requests_total{status=\"200\"}"), 1);
  EXPECT_EQ(moved("skiff_http_requests_total{status=\"500\"}"), 2);
  EXPECT_GE(moved("skiff_http_requests_total{status=\"404\"}"), 1);

  // Each histogram's buckets grow with their bound and end in its count.
  for (const char* step : {"copy", "start", "exec", "pull", "stop"}) {
    SCOPED_TRACE(step);
    std::string label = std::string("step=\"") + step + "\"";
    double last = 0;
    // The map sorts names as text, where a bound of 10 comes before 2, so the loop doesn't compare
    // neighbours: it keeps the largest finite bucket, which must not exceed the +Inf one.
    for (auto& [name, value] : after)
      if (name.rfind("skiff_step_duration_seconds_bucket{" + label, 0) == 0 && name.find("+Inf") == std::string::npos) {
        EXPECT_GE(value, 0);
        last = std::max(last, value);
      }
    EXPECT_LE(last, after["skiff_step_duration_seconds_bucket{" + label + ",le=\"+Inf\"}"]);
    EXPECT_EQ(after["skiff_step_duration_seconds_bucket{" + label + ",le=\"+Inf\"}"],
              after["skiff_step_duration_seconds_count{" + label + "}"]);
  }

  // The metrics port serves nothing else.
  EXPECT_EQ(httpRequest(metricsPort, "GET", "/backup/list").status, 404);
  // The path alone isn't enough: on this port /metrics answers GET but not POST.
  EXPECT_EQ(httpRequest(metricsPort, "POST", "/metrics").status, 404);
}

TEST_F(Metrics, WithoutTheSettingThereIsOneListenerAndNoMetricsRoute) {
  BackupService service;
  // Not even a log line may mention metrics when the setting is absent.
  EXPECT_EQ(service.log().find("metrics"), std::string::npos) << service.log();
  EXPECT_EQ(listeningPorts(service.process().pid()), std::set<unsigned>{service.port()});
  EXPECT_EQ(httpRequest(service.port(), "GET", "/metrics").status, 404);
}

// A setting that cannot be honoured ends the start-up with a fatal line saying why.
TEST(MetricsStartup, AnUnusableSettingIsFatal) {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel pick a free port, and the constructor binds and listens at once. The
  // acceptor has to outlive the loop so that the address stays in use for the first case.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string name, value, fatal;
  };
  // Each `fatal` text is matched from the start of the message. Those for MANIFEST and PULL_METHOD
  // run on past the closing quote, so they also pin the field that repeats the rejected value.
  const Case cases[] = {
      {"METRICS_ADDRESS", takenAddress, "metrics listener " + takenAddress + ": bind: Address already in use"},
      {"METRICS_ADDRESS", "9108", "metrics listener 9108: METRICS_ADDRESS must be host:port"},
      {"METRICS_ADDRESS", "[::1]9108", "metrics listener [::1]9108: METRICS_ADDRESS must be host:port"},
      {"METRICS_ADDRESS", "127.0.0.1:70000", "metrics listener 127.0.0.1:70000: METRICS_ADDRESS must be host:port"},
      {"MANIFEST", "yes", "MANIFEST must be unset, empty, 0 or 1; aborting\" MANIFEST=yes"},
      {"PULL_METHOD", "tar", "PULL_METHOD must be unset, empty, auto, stream or files; aborting\" PULL_METHOD=tar"},
      {"PULL_METHOD", "Stream", "PULL_METHOD must be unset, empty, auto, stream or files; aborting\" PULL_METHOD=Stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    TempDir conf, dest;
    // The main port is a free one, so the setting under test is what stops the start-up.
    auto env = skiffdEnv(conf, dest, freePort());
    env[c.name] = c.value;
    Skiffd s(env);
    ASSERT_EQ(s.waitExit(), 1);
    EXPECT_NE(s.log().find("level=fatal msg=\"" + c.fatal), std::string::npos) << s.log();
  }
}

}  // namespace
}  // namespace skiff::frame::test
