// Backups through the real skiffd binary on a real three-member LXD cluster
// (scripts/cluster-up.sh): the copy lands wherever the cluster places it, and the job
// still runs its command there and pulls the files, over a member's Unix socket or over
// HTTPS to another member. A member lost mid-job fails that job alone.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/backup_service.hpp"
#include "../support/child_process.hpp"
#include "../support/http_client.hpp"
#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::cluster::test {
namespace {

namespace fs = std::filesystem;
using skiff::test::readFile;
using skiff::test::Reply;
using skiff::test::writeFile;
using skiff::test::shell;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Member {
  std::string name;     // m1..m3
  std::string dir;      // its LXD_DIR
  std::string address;  // its HTTPS address
};

std::string clusterDir() { return envOr("SKIFF_CLUSTER_DIR", skiff::test::labDir() + "/cluster"); }

Member member(int n) {
  return {"m" + std::to_string(n), clusterDir() + "/m" + std::to_string(n), "127.0.0." + std::to_string(n + 1) + ":8443"};
}

// `lxc` against the cluster through m1.
std::string lxc(const std::string& args, int* status = nullptr) {
  return shell("LXD_DIR=" + quote(member(1).dir) + " lxc " + args + " 2>&1", status);
}

// Each row of `lxc ... --format csv` split at its commas (no field here holds one).
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (!fields.empty()) rows.push_back(std::move(fields));
  }
  return rows;
}

// Member name -> "ONLINE", "OFFLINE", ...
std::map<std::string, std::string> memberStates() {
  std::map<std::string, std::string> states;
  int status = 0;
  std::string out = lxc("cluster list --format csv", &status);
  if (status != 0) return states;
  for (const auto& row : csvRows(out))
    for (const auto& field : row)
      if (field == "ONLINE" || field == "OFFLINE" || field == "EVACUATED") states[row[0]] = field;
  return states;
}

// Instance name -> the member the cluster placed it on.
std::map<std::string, std::string> locations() {
  std::map<std::string, std::string> where;
  for (const auto& row : csvRows(lxc("list --format csv -c nL")))
    if (row.size() == 2) where[row[0]] = row[1];
  return where;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

enum class Via { unixSocketOfM1, httpsToM2 };
const char* viaText(Via via) { return via == Via::unixSocketOfM1 ? "UnixSocketOfM1" : "HttpsToM2"; }
// Listings and failures show the way by name, not as bytes.
void PrintTo(Via via, std::ostream* os) { *os << viaText(via); }

// The folders of a ClusterSkiffd: a base of their own, made before skiffd starts.
struct ClusterFolders {
  skiff::test::TempDir conf{"skiffd-cluster-conf-"};
  skiff::test::TempDir dest{"skiffd-cluster-dest-"};
};

// skiffd reaching the cluster one way or the other, with a destination of its own.
class ClusterSkiffd : private ClusterFolders, public skiff::test::BackupService {
 public:
  // The files come as the copy's tar stream (a job's three files would otherwise come one by
  // one): its exec and WebSockets reach the member that holds the copy through the one asked.
  explicit ClusterSkiffd(Via via)
      : BackupService(confFor(via, conf), dest, lxdDirFor(via, conf), {{"PULL_METHOD", "stream"}}) {}

  fs::path destination() const { return dest.path(); }

  // Posts a job for `source` whose command prints `paths`, after `delay` seconds; its id.
  std::string post(const std::string& source, const std::string& paths, int delay = 0) const {
    std::string script = "sleep " + std::to_string(delay) + "; for p in " + paths + "; do echo $p; done";
    Reply r = BackupService::post(skiff::test::jobBody(source, script));
    EXPECT_EQ(r.status, 202) << r.body;
    return r.requestId();
  }

 private:
  // Over m1's Unix socket through the built-in local remote, or with an HTTPS remote on m2 as
  // the default one and the cluster's certificate pinned.
  static const skiff::test::TempDir& confFor(Via via, const skiff::test::TempDir& conf) {
    if (via == Via::httpsToM2) {
      const std::string lab = skiff::test::labDir();
      writeFile(conf / "config.yml",
                "default-remote: c\nremotes:\n  c: {addr: \"https://" + member(2).address + "\", public: false}\n");
      writeFile(conf / "client.crt", readFile(lab + "/client.crt"));
      writeFile(conf / "client.key", readFile(lab + "/client.key"));
      writeFile(conf / "servercerts/c.crt", readFile(clusterDir() + "/cluster.crt"));
    }
    return conf;
  }
  static std::string lxdDirFor(Via via, const skiff::test::TempDir& conf) {
    return via == Via::httpsToM2 ? conf / "no-daemon-here" : member(1).dir;
  }
};

// A running source container on m1 with files of several modes, and everything named after
// it (the jobs' copies) deleted at the end.
class OnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto states = memberStates();
    if (states.size() != 3 || states["m1"] != "ONLINE" || states["m2"] != "ONLINE" || states["m3"] != "ONLINE")
      GTEST_SKIP() << "the LXD cluster peers are not up (scripts/cluster-up.sh): " << lxc("cluster list");
    source_ = skiff::test::uniqueName("skt-cl-");
    int status = 0;
    std::string out = lxc("launch " + quote(skiff::test::imageAlias()) + " " + source_ + " --target m1", &status);
    ASSERT_EQ(status, 0) << out;
    // Per job i: a<i> (mode 0640), x<i> (0750) and s<i> (0600, 300 kB: several reads).
    out = lxc("exec " + source_ + R"( -- sh -c 'mkdir -p /srv/data && cd /srv/data && for i in 1 2 3 4 5; do
        echo "alpha $i" > a$i && chmod 640 a$i;
        printf "#!/bin/sh\necho $i\n" > x$i && chmod 750 x$i;
        dd if=/dev/urandom of=s$i bs=1000 count=300 2>/dev/null && chmod 600 s$i; done')",
              &status);
    ASSERT_EQ(status, 0) << out;
    // Checksums taken now: while a job copies the running source to another member, the
    // daemon keeps it frozen, and an exec in it fails ("Instance is frozen").
    out = lxc("exec " + source_ + " -- sh -c 'cd /srv/data && sha256sum *'", &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    for (std::string sum, name; lines >> sum >> name;) checksums_[name] = sum;
  }

  void TearDown() override {
    if (source_.empty()) return;
    for (const auto& [name, where] : locations())
      if (name.rfind(source_, 0) == 0) lxc("delete --force " + name);
  }

  static std::string paths(int i) {
    std::string n = std::to_string(i);
    return "/srv/data/a" + n + " /srv/data/x" + n + " /srv/data/s" + n;
  }

  // The job's three files arrived whole and with their modes.
  void expectFilesOf(const ClusterSkiffd& skiffd, int i) {
    std::string n = std::to_string(i);
    for (const auto& [name, mode] : std::map<std::string, unsigned>{{"a" + n, 0640}, {"x" + n, 0750}, {"s" + n, 0600}}) {
      fs::path local = skiffd.destination() / name;
      ASSERT_TRUE(fs::exists(local)) << name;
      EXPECT_EQ(modeOf(local), mode) << name;
      std::string ours = shell("sha256sum < " + quote(local.string()));
      EXPECT_EQ(checksums_[name], ours.substr(0, 64)) << name;
    }
  }

  std::string copyOf(const std::string& id) const { return source_ + "-backup-" + id; }

  std::string source_;
  std::map<std::string, std::string> checksums_;  // file name under /srv/data -> sha256
};

class CopiesAcrossMembers : public OnCluster, public ::testing::WithParamInterface<Via> {};

TEST_P(CopiesAcrossMembers, EachCopyRunsAndIsPulledWhereTheClusterPlacedIt) {
  ClusterSkiffd skiffd(GetParam());
  ASSERT_TRUE(skiffd.answers()) << skiffd.log();
  // Posted together: copies of one source take turns, and each turn the cluster places
  // the next copy on the member with the fewest instances.
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) ids.push_back(skiffd.post(source_, paths(i)));
  std::set<std::string> members;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    Reply r = skiffd.waitForOutcome(ids[i - 1]);
    ASSERT_EQ(r.status, 200) << r.body << "\n" << skiffd.log();
    expectFilesOf(skiffd, i);
    auto copies = locations();
    ASSERT_TRUE(copies.count(copyOf(ids[i - 1]))) << lxc("list -c nsL");
    members.insert(copies[copyOf(ids[i - 1])]);
  }
  EXPECT_EQ(locations()[source_], "m1");
  // The files came in their copies' streams. (A stream the daemon cuts short between members
  // leaves its files to the per-file pull, which lands the same: one whole stream is asked.)
  std::string log = skiffd.log();
  std::size_t streams = 0;
  for (auto at = log.find("streamed=3"); at != std::string::npos; at = log.find("streamed=3", at + 1)) ++streams;
  EXPECT_GE(streams, 1u) << log;
  // At least one copy was made on another member than its source, and still backed up.
  members.erase("m1");
  EXPECT_FALSE(members.empty()) << lxc("list -c nsL");
}

INSTANTIATE_TEST_SUITE_P(Cluster, CopiesAcrossMembers, ::testing::Values(Via::unixSocketOfM1, Via::httpsToM2),
                         [](const auto& info) { return std::string(viaText(info.param)); });

// The daemon of a member, as the lab's pid file names it; 0 when it is not the member's.
pid_t daemonOf(const Member& m) {
  std::string pid = readFile(skiff::test::labDir() + "/pids/lxd-" + m.name);
  if (pid.empty()) return 0;
  std::string env = readFile("/proc/" + std::to_string(std::stoi(pid)) + "/environ");
  return env.find("LXD_DIR=" + m.dir + '\0') != std::string::npos ? std::stoi(pid) : 0;
}

// Brings back at scope end whatever the test took down: the script restarts a member and
// waits until the cluster has it online again.
struct RestoreCluster {
  ~RestoreCluster() {
    int status = 0;
    std::string out = shell("bash " + quote(std::string(SKIFF_SOURCE_DIR) + "/scripts/cluster-up.sh") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
};

TEST_F(OnCluster, MemberLostMidJobFailsThatJobAloneWithTheDaemonsText) {
  ClusterSkiffd skiffd(Via::unixSocketOfM1);
  ASSERT_TRUE(skiffd.answers()) << skiffd.log();

  // A job whose command is still running on another member than m1, which skiffd talks to.
  std::string id, lost;
  for (int attempt = 1; attempt <= 3 && lost.empty(); ++attempt) {
    id = skiffd.post(source_, paths(attempt), 60);
    ASSERT_TRUE(skiffd.waitForLine(id, "exec operation sent", std::chrono::seconds(60))) << skiffd.log();
    std::string where = locations()[copyOf(id)];
    if (where != "m1") lost = where;
  }
  ASSERT_FALSE(lost.empty()) << "every copy landed on m1: " << lxc("list -c nsL");
  const Member gone = member(lost[1] - '0');
  pid_t pid = daemonOf(gone);
  ASSERT_GT(pid, 0) << "no daemon of " << gone.name << " to stop";

  // The member's daemon dies at once, as in a crash.
  RestoreCluster restore;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Reply failed = skiffd.waitForOutcome(id);
  EXPECT_EQ(failed.status, 500) << failed.body;
  RecordProperty("failure", failed.body);
  // The reason is the daemon's: m1 could not reach the member that runs the command.
  EXPECT_TRUE(failed.body.find(gone.address) != std::string::npos ||
              failed.body.find("cluster member") != std::string::npos)
      << failed.body;
  EXPECT_TRUE(skiffd.answers());

  // Once the cluster counts the member out, jobs are placed on the others and succeed.
  EXPECT_TRUE(waitFor([&] { return memberStates()[gone.name] == "OFFLINE"; }, std::chrono::seconds(60)))
      << lxc("cluster list");
  for (int i = 4; i <= 5; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    std::string later = skiffd.post(source_, paths(i));
    Reply r = skiffd.waitForOutcome(later);
    EXPECT_EQ(r.status, 200) << r.body << "\n" << skiffd.log();
    if (r.status == 200) expectFilesOf(skiffd, i);
    std::string where = locations()[copyOf(later)];
    EXPECT_NE(where, gone.name);
    EXPECT_NE(where, "");
  }
}

}  // namespace
}  // namespace skiff::cluster::test
