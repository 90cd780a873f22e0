// The job registry against its status streams: what a query answers, who removes a job,
// what two queries at once see, and what a sweep takes away.

#include <atomic>
#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "jobs/registry.hpp"
#include "logging/entry.hpp"

namespace skiff::jobs {
namespace {

using namespace std::chrono_literals;


// The HTTP status each state answers, as the tests speak of them.
int code(const JobStatus& status) {
  if (!status.known) return 404;
  switch (status.state) {
    case JobState::running: return 423;
    case JobState::failed: return 500;
    case JobState::finished: return 200;
  }
  return 0;
}

// A status query whose answer is written: what it collected leaves.
JobStatus query(Registry& registry, const std::string& id) {
  JobStatus status = registry.collect(id);
  if (status.known && status.state != JobState::running) registry.answered(id, true);
  return status;
}

class RegistryTest : public testing::Test {
 protected:
  // With time standing still at the epoch, the expected text of a log line can be written out in
  // full.
  RegistryTest() { logger_.setClock([] { return std::chrono::system_clock::time_point{}; }); }

  // Registers a job as the submission does; a query finds it at once.
  std::shared_ptr<Job> add(std::string id, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    JobRequest asked;
    asked.name = "c1";
    auto job = std::make_shared<Job>(id, asked, boost::json::object{}, logging::Entry(logger_).with("reqID", id), at);
    registry_->enterUnstored(job, start_);
    EXPECT_TRUE(registry_->collect(id).known);
    return job;
  }

  // Must stay ahead of logger_, which takes its descriptor, and logger_ ahead of registry_, which
  // is built on it; members are constructed in the order they are declared.
  skiff::test::LogCapture log_;
  logging::Logger logger_{logging::Level::debug, log_.fd()};
  std::unique_ptr<Registry> registry_ = std::make_unique<Registry>(logger_);
  std::mutex startedMutex_;
  // Holds shared ownership of every started job, so a test that wants to see a job freed has to
  // clear this list first.
  std::vector<std::shared_ptr<Job>> started_;
  PipelineStarter start_ = [this](std::shared_ptr<Job> job) {
    std::lock_guard lock(startedMutex_);
    started_.push_back(std::move(job));
    return true;
  };
};

// Two threads spin until both are ready, then query at the same moment.
std::array<int, 2> queryTwiceAtOnce(Registry& registry, const std::string& id) {
  std::atomic<int> ready{0};
  std::array<int, 2> codes{};
  auto ask = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    codes[i] = code(query(registry, id));
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  return codes;
}

TEST_F(RegistryTest, AnswersByTheStateOfTheJobsStream) {
  EXPECT_TRUE(registry_->ids().empty());
  EXPECT_EQ(code(registry_->collect("0123456789abcdef")), 404);
  EXPECT_EQ(log_.text(), "") << "a miss is no error and logs nothing";

  auto running = add("aaaaaaaaaaaaaaaa");
  auto failed = add("bbbbbbbbbbbbbbbb");
  auto finished = add("cccccccccccccccc");
  std::vector<std::string> keys = registry_->ids();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}));

  failed->outcome.reportFailure(fail("starting lxc failed: boom"));
  finished->outcome.reportSuccess({"b", "a", "c1-backup-cccccccccccccccc.sha256"});

  for (int i = 0; i < 3; ++i) EXPECT_EQ(code(registry_->collect(running->id)), 423);

  JobStatus st = registry_->collect(failed->id);
  EXPECT_EQ(code(st), 500);
  ASSERT_TRUE(st.failure);
  EXPECT_EQ(st.failure->text, "starting lxc failed: boom");
  EXPECT_EQ(code(registry_->collect(failed->id)), 423) << "taken by a query whose answer is on its way";
  // An answer that was not written leaves the outcome for the next query.
  registry_->answered(failed->id, false);
  EXPECT_TRUE(log_.linesWith("deleted persistent operation").empty());
  st = registry_->collect(failed->id);
  ASSERT_TRUE(st.failure);
  EXPECT_EQ(st.failure->text, "starting lxc failed: boom");
  // Written: the job leaves, and its removal is logged.
  registry_->answered(failed->id, true);
  EXPECT_EQ(log_.linesWith("msg=\"deleted persistent operation\" container=c1 copy=c1-backup-bbbbbbbbbbbbbbbb reqID=bbbbbbbbbbbbbbbb").size(), 1u);
  EXPECT_EQ(code(registry_->collect(failed->id)), 404);

  st = registry_->collect(finished->id);
  EXPECT_EQ(code(st), 200);
  EXPECT_EQ(st.files, (std::vector<std::string>{"b", "a", "c1-backup-cccccccccccccccc.sha256"})) << "in landing order";
  registry_->answered(finished->id, false);
  st = query(*registry_, finished->id);
  EXPECT_EQ(st.files, (std::vector<std::string>{"b", "a", "c1-backup-cccccccccccccccc.sha256"}))
      << "given back whole after an answer that was not written";
  EXPECT_EQ(code(registry_->collect(finished->id)), 404);

  EXPECT_EQ(registry_->ids(), std::vector<std::string>{"aaaaaaaaaaaaaaaa"});
}

TEST_F(RegistryTest, AddLogsHandsOffAndStartsThePipelineOnACopy) {
  auto job = add("dddddddddddddddd");
  std::string all = log_.text();
  auto adding = all.find("msg=\"adding operation\" container=c1 copy=c1-backup-dddddddddddddddd reqID=dddddddddddddddd");
  auto captured = all.find("msg=\"captured persistent operation\" container=c1 copy=c1-backup-dddddddddddddddd reqID=dddddddddddddddd");
  auto starting = all.find("msg=\"starting operations\" container=c1 copy=c1-backup-dddddddddddddddd reqID=dddddddddddddddd");
  ASSERT_NE(adding, std::string::npos) << all;
  ASSERT_NE(captured, std::string::npos) << all;
  ASSERT_NE(starting, std::string::npos) << all;
  // Registration runs in a fixed order here: the job is announced, then stored, and only then is
  // its pipeline started, so a pipeline never reports on a job that queries cannot find yet.
  EXPECT_LT(adding, captured);
  EXPECT_LT(captured, starting);
  EXPECT_NE(all.find("level=debug"), std::string::npos);

  std::lock_guard lock(startedMutex_);
  ASSERT_EQ(started_.size(), 1u);
  // Compares pointers: the starter receives the same Job that was registered, so an outcome it
  // reports is the one collect reads.
  EXPECT_EQ(started_[0], job) << "the pipeline reports on the registry's job";
}

TEST_F(RegistryTest, DeleteOfAMissingJobIsAnErrorLineWithoutJobFields) {
  registry_->answered("eeeeeeeeeeeeeeee", true);
  EXPECT_EQ(log_.text(), "time=\"1970-01-01T00:00:00Z\" level=error msg=\"tried to delete non-existant op\"\n");
}

// Two queries meet on a job whose outcome is waiting; the round repeats so that the
// threads really overlap in some of them.
TEST_F(RegistryTest, TwoQueriesOfAFailedJobGiveExactlyOne500) {
  constexpr int rounds = 300;
  int overlapped = 0;  // the loser looked before the winner's removal
  for (int round = 0; round < rounds; ++round) {
    // A new id for each round, such as f1000000000000042 in round 42, keeps the rounds apart in
    // the registry and in the log.
    std::string id = "f" + std::to_string(1000000000000000 + round);
    auto job = add(id);
    job->outcome.reportFailure(fail("exec operation failed"));
    std::array<int, 2> codes = queryTwiceAtOnce(*registry_, id);
    // Two 500s would mean the failure was handed out twice, and none that it was lost, so the sum
    // has to be exactly one.
    int fivehundreds = (codes[0] == 500) + (codes[1] == 500);
    overlapped += codes[0] == 423 || codes[1] == 423;
    ASSERT_EQ(fivehundreds, 1) << "round " << round << ": " << codes[0] << " " << codes[1];
    for (int code : codes) EXPECT_TRUE(code == 500 || code == 423 || code == 404) << code;
  }
  // Goes into the test report as information; a run in which no round overlapped still passes.
  RecordProperty("overlapped", overlapped);
}

TEST_F(RegistryTest, TwoQueriesOfAFinishedJobGiveExactlyOne200) {
  constexpr int rounds = 300;
  int overlapped = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string id = "e" + std::to_string(1000000000000000 + round);
    auto job = add(id);
    job->outcome.reportSuccess();
    std::array<int, 2> codes = queryTwiceAtOnce(*registry_, id);
    ASSERT_EQ((codes[0] == 200) + (codes[1] == 200), 1) << "round " << round << ": " << codes[0] << " " << codes[1];
    for (int code : codes) EXPECT_TRUE(code == 200 || code == 423 || code == 404) << code;
    overlapped += codes[0] == 423 || codes[1] == 423;
  }
  EXPECT_EQ(log_.linesWith("msg=\"deleted persistent operation\"").size(), std::size_t(rounds));
  EXPECT_TRUE(log_.linesWith("msg=\"tried to delete non-existant op\"").empty());
  RecordProperty("overlapped", overlapped);
}

TEST_F(RegistryTest, SweepTakesJobsWithAnOutcomeStrictlyOlderThanTwoHoursAndNeverARunningOne) {
  // The same instant dates the jobs and drives the sweep, so the job aged exactly 2h sits on the
  // limit and stays, while one microsecond more is enough to go.
  const auto now = std::chrono::steady_clock::now();
  add("1111111111111111", now - 2h)->outcome.reportSuccess();
  add("2222222222222222", now - 2h - 1us)->outcome.reportSuccess();
  add("3333333333333333", now - 5h)->outcome.reportFailure(fail("copy failed"));
  add("4444444444444444", now)->outcome.reportSuccess();
  add("5555555555555555", now - 5h);  // still running: its outcome must not be lost
  // Two conditions must hold for removal, an outcome and an age over two hours. The job ending in
  // 4 fails on age, and the one ending in 5 on the missing outcome, although it is 5h old.
  registry_->sweep(now);

  std::vector<std::string> keys = registry_->ids();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"1111111111111111", "4444444444444444", "5555555555555555"}));
  for (std::string id : {"2222222222222222", "3333333333333333"}) {
    std::string all = log_.text();
    auto deleting = all.find("msg=\"deleting old cmd\" container=c1 copy=c1-backup-" + id + " reqID=" + id);
    auto deleted = all.find("msg=\"deleted persistent operation\" container=c1 copy=c1-backup-" + id + " reqID=" + id);
    ASSERT_NE(deleting, std::string::npos) << all;
    ASSERT_NE(deleted, std::string::npos) << all;
    EXPECT_LT(deleting, deleted);
  }
  // The sweep removes jobs that are present, so it must leave no miss line behind.
  EXPECT_TRUE(log_.linesWith("non-existant").empty());
  EXPECT_EQ(code(registry_->collect("5555555555555555")), 423);
}

// A failure nobody collected goes with its job: nothing keeps its stream, so no task is
// left waiting to hand it over.
TEST_F(RegistryTest, APrunedFailedJobLeavesNothingWaiting) {
  const auto now = std::chrono::steady_clock::now();
  // Watches the whole Job, its outcome included, without owning it.
  std::weak_ptr<Job> stream;
  {
    auto job = add("5555555555555555", now - 3h);
    job->outcome.reportFailure(fail("copy failed: no such file"));
    stream = job;
  }
  {
    std::lock_guard lock(startedMutex_);
    started_.clear();  // the pipeline's copy, as when its task has ended
  }
  registry_->sweep(now);
  // The query comes after the sweep and finds no job, so the uncollected failure is gone for good.
  EXPECT_EQ(code(registry_->collect("5555555555555555")), 404);
  EXPECT_TRUE(stream.expired());
}

}  // namespace
}  // namespace skiff::jobs
