// The job registry against its status streams: what a query answers, who removes a job,
// what two queries at once see, and what a sweep takes away.

#include <atomic>
#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "jobs/persistent_operations.hpp"
#include "logging/entry.hpp"

namespace skiff::jobs {
namespace {

using namespace std::chrono_literals;

// Runs the registry on a private io_context served by one thread, while the test body plays the
// submitting and the querying side. The starter handed to the registry runs no backup but files
// the command it gets, so the outcomes here come from the tests' own offer and end calls.
class Registry : public testing::Test {
 protected:
  Registry() {
    // A clock fixed at the epoch gives log lines a known time, which lets a test compare a whole
    // line as text.
    logger_.setClock([] { return std::chrono::system_clock::time_point{}; });
    registry_ = NewPersistentOperations(ioc_.get_executor(), logger_, [this](BackupCommand copy) {
      // Add runs on the io_context's thread while the tests read started_ from their own, so both
      // sides take this lock.
      std::lock_guard lock(startedMutex_);
      started_.push_back(std::move(copy));
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Registry() override {
    // Dropping the guard alone would leave run() going while a task is pending, so stop() ends it.
    // The join has to come before the members go: the thread uses ioc_, and destroying a
    // std::thread that is still joinable terminates the program.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Registers a job as the submission does, and waits until the storing task holds it.
  std::shared_ptr<BackupCommand> add(std::string id, std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    auto job = std::make_shared<BackupCommand>();
    job->id = id;
    job->timestamp = at;
    job->log = logging::Entry(logger_).with("reqID", id);
    // The future holds the caller until Add has finished on the other thread. Storing is a task of
    // its own, which is why the loop below still polls until the id stops answering 404.
    auto stream = boost::asio::co_spawn(ioc_, registry_->Add(job), boost::asio::use_future).get();
    EXPECT_EQ(stream, job->err);
    while (registry_->Get(id).code == 404) std::this_thread::yield();
    return job;
  }

  // Order matters here: logger_ is built with the descriptor of log_, so log_ must be constructed
  // first and destroyed after it.
  skiff::test::LogCapture log_;
  logging::Logger logger_{logging::Level::debug, log_.fd()};
  boost::asio::io_context ioc_;
  // Without this guard run() would return as soon as it had nothing to do, and a coroutine spawned
  // later would never be run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<PersistentOperations> registry_;
  std::mutex startedMutex_;
  std::vector<BackupCommand> started_;
  std::thread thread_;
};

// Two threads spin until both are ready, then query at the same moment.
std::array<int, 2> queryTwiceAtOnce(PersistentOperations& registry, const std::string& id) {
  // Works as a barrier: neither thread leaves its loop before both have added one. Each thread
  // writes its own slot of codes, so the slots need no lock, and the joins make them visible to
  // the caller.
  std::atomic<int> ready{0};
  std::array<int, 2> codes{};
  auto query = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    codes[i] = registry.Get(id).code;
  };
  std::thread a(query, 0), b(query, 1);
  a.join();
  b.join();
  return codes;
}

TEST_F(Registry, AnswersByTheStateOfTheJobsStream) {
  EXPECT_TRUE(registry_->Keys().empty());
  EXPECT_EQ(registry_->Get("0123456789abcdef").code, 404);
  EXPECT_EQ(log_.text(), "") << "a miss is no error and logs nothing";

  auto running = add("aaaaaaaaaaaaaaaa");
  auto failed = add("bbbbbbbbbbbbbbbb");
  auto finished = add("cccccccccccccccc");
  std::vector<std::string> keys = registry_->Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"}));

  failed->err->offer(fail("starting lxc failed: boom"));
  finished->err->end();

  // A running job is not used up by queries: the answer stays 423 and the job stays registered, as
  // the last check on Keys confirms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registry_->Get(running->id).code, 423);

  PersistentOperations::Status st = registry_->Get(failed->id);
  EXPECT_EQ(st.code, 500);
  ASSERT_TRUE(st.failure);
  EXPECT_EQ(st.failure->text, "starting lxc failed: boom");
  // The removal is logged before Get gives its answer.
  EXPECT_EQ(log_.linesWith("msg=\"deleted persistent operation\" reqID=bbbbbbbbbbbbbbbb").size(), 1u);
  EXPECT_EQ(registry_->Get(failed->id).code, 404);

  // A 200 removes the job just as a 500 does, so the queries after this one no longer find it.
  EXPECT_EQ(registry_->Get(finished->id).code, 200);
  EXPECT_FALSE(registry_->Get(finished->id).failure);
  EXPECT_EQ(registry_->Get(finished->id).code, 404);

  EXPECT_EQ(registry_->Keys(), std::vector<std::string>{"aaaaaaaaaaaaaaaa"});
}

TEST_F(Registry, AddLogsHandsOffAndStartsThePipelineOnACopy) {
  auto job = add("dddddddddddddddd");
  std::string all = log_.text();
  auto adding = all.find("msg=\"adding operation\" reqID=dddddddddddddddd");
  auto captured = all.find("msg=\"captured persistent operation\" reqID=dddddddddddddddd");
  auto starting = all.find("msg=\"starting operations\" reqID=dddddddddddddddd");
  ASSERT_NE(adding, std::string::npos) << all;
  ASSERT_NE(captured, std::string::npos) << all;
  ASSERT_NE(starting, std::string::npos) << all;
  // The storing task logs its capture beside Add going on, so only "adding" comes first.
  EXPECT_LT(adding, captured);
  EXPECT_LT(adding, starting);
  EXPECT_NE(all.find("level=debug"), std::string::npos);

  std::lock_guard lock(startedMutex_);
  ASSERT_EQ(started_.size(), 1u);
  // The command was passed by value, so the test compares its id and its stream pointer instead of
  // the object's address.
  EXPECT_EQ(started_[0].id, job->id);
  EXPECT_EQ(started_[0].err, job->err) << "the pipeline's copy reports on the registry's stream";
}

TEST_F(Registry, DeleteOfAMissingJobIsAnErrorLineWithoutJobFields) {
  registry_->Delete("eeeeeeeeeeeeeeee");
  EXPECT_EQ(log_.text(), "time=\"1970-01-01T00:00:00Z\" level=error msg=\"tried to delete non-existant op\"\n");
}

// Two queries meet on a job whose outcome is waiting; the round repeats so that the
// threads really overlap in some of them.
TEST_F(Registry, TwoQueriesOfAFailedJobGiveExactlyOne500) {
  constexpr int rounds = 300;
  int overlapped = 0;  // the loser looked before the winner's removal
  for (int round = 0; round < rounds; ++round) {
    // Gives every round an id of its own, for example f1000000000000007 in round 7, so a job from
    // one round cannot answer for another.
    std::string id = "f" + std::to_string(1000000000000000 + round);
    auto job = add(id);
    job->err->offer(fail("exec operation failed"));
    std::array<int, 2> codes = queryTwiceAtOnce(*registry_, id);
    int fivehundreds = (codes[0] == 500) + (codes[1] == 500);
    overlapped += codes[0] == 423 || codes[1] == 423;
    ASSERT_EQ(fivehundreds, 1) << "round " << round << ": " << codes[0] << " " << codes[1];
    // The loser of the race gets 423 if it looks while the job is still registered with its
    // failure already taken, and 404 if it looks after the removal.
    for (int code : codes) EXPECT_TRUE(code == 500 || code == 423 || code == 404) << code;
  }
  // Recorded and not asserted, because the scheduler decides how many rounds really overlap.
  RecordProperty("overlapped", overlapped);
}

TEST_F(Registry, TwoQueriesOfAFinishedJobMayBothAnswer200AndThenOneRemovalMisses) {
  constexpr int rounds = 300;
  int both = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string id = "e" + std::to_string(1000000000000000 + round);
    auto job = add(id);
    job->err->end();
    std::array<int, 2> codes = queryTwiceAtOnce(*registry_, id);
    // Seeing an end does not use it up, so both queries may answer 200. One of them must, since
    // nothing else removes the job.
    ASSERT_TRUE(codes[0] == 200 || codes[1] == 200);
    for (int code : codes) EXPECT_TRUE(code == 200 || code == 404) << code;
    both += codes[0] == 200 && codes[1] == 200;
  }
  EXPECT_EQ(log_.linesWith("msg=\"deleted persistent operation\"").size(), std::size_t(rounds));
  // Each query that answers 200 goes on to remove the job, and the second removal finds nothing.
  // If 12 of the 300 rounds answered 200 twice, the log holds 300 deletions and 12 misses.
  EXPECT_EQ(log_.linesWith("msg=\"tried to delete non-existant op\"").size(), std::size_t(both));
  RecordProperty("both200", both);
}

TEST_F(Registry, SweepTakesJobsStrictlyOlderThanTwoHours) {
  // One reading of the clock serves both the timestamps and the sweep, so the ages are exact: a
  // job of 2h stays, and one of 2h and 1us goes. Reading the clock again for the sweep would push
  // the first job over the limit.
  const auto now = std::chrono::system_clock::now();
  add("1111111111111111", now - 2h);
  add("2222222222222222", now - 2h - 1us);
  add("3333333333333333", now - 5h);
  add("4444444444444444", now);
  registry_->sweep(now);

  std::vector<std::string> keys = registry_->Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"1111111111111111", "4444444444444444"}));
  for (std::string id : {"2222222222222222", "3333333333333333"}) {
    std::string all = log_.text();
    auto deleting = all.find("msg=\"deleting old cmd\" reqID=" + id);
    auto deleted = all.find("msg=\"deleted persistent operation\" reqID=" + id);
    ASSERT_NE(deleting, std::string::npos) << all;
    ASSERT_NE(deleted, std::string::npos) << all;
    EXPECT_LT(deleting, deleted);
  }
  EXPECT_TRUE(log_.linesWith("non-existant").empty());
}

// A failure nobody collected goes with its job: nothing keeps its stream, so no task is
// left waiting to hand it over.
TEST_F(Registry, APrunedFailedJobLeavesNothingWaiting) {
  const auto now = std::chrono::system_clock::now();
  // A weak_ptr watches the stream without keeping it alive, so expired() tells whether any other
  // owner is left.
  std::weak_ptr<StatusStream> stream;
  {
    auto job = add("5555555555555555", now - 3h);
    job->err->offer(fail("copy failed: no such file"));
    stream = job->err;
  }
  {
    std::lock_guard lock(startedMutex_);
    started_.clear();  // the pipeline's copy, as when its task has ended
  }
  // By now the test's own pointer and the pipeline's copy are gone, so the registry's hold on the
  // stream is the one the sweep has to release.
  registry_->sweep(now);
  EXPECT_EQ(registry_->Get("5555555555555555").code, 404);
  EXPECT_TRUE(stream.expired());
}

}  // namespace
}  // namespace skiff::jobs
