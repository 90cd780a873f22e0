// The job store on its own, over real files: what it gives back after a reopen, and why it
// refuses a directory or a file.

#include <unistd.h>

#include <fstream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "base/wire_texts.hpp"
#include "store/job_store.hpp"
#include "store/sqlite.hpp"

namespace skiff::store::test {

namespace {

using skiff::test::TempDir;

// A refused open is recorded as a test failure and comes back as null. ADD_FAILURE does not end
// the test, so each caller asserts on the pointer before using it.
std::unique_ptr<JobStore> openOrFail(const std::string& directory) {
  auto opened = JobStore::open(directory);
  if (auto* fault = std::get_if<StoreFault>(&opened)) {
    ADD_FAILURE() << fault->message << " " << fault->subject << ": " << fault->cause;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<JobStore>>(opened));
}

// Runs one write to its end, as a request's coroutine would.
JobStore::Done wait(boost::asio::awaitable<JobStore::Done> write) {
  // The context lives for this one write. run() returns once the coroutine has finished, so get()
  // finds its result ready; without run() nothing would resume the coroutine and get() would block
  // for good.
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, std::move(write), boost::asio::use_future);
  ioc.run();
  return done.get();
}

// The id decides the other fields: "b" gives container "c-b", copy name "c-b-backup-b" and, alone
// among the ids, ephemeral true. The state keeps its default, which the reopen test expects to
// read back as running.
StoredJob job(const std::string& id, std::int64_t created) {
  return StoredJob{.id = id, .container = "c-" + id, .copyName = "c-" + id + "-backup-" + id,
                   .ephemeral = id == "b", .createdUnixMs = created};
}

TEST(JobStore, WhatWasWrittenIsThereAfterAReopenAndACollectedJobIsNot) {
  TempDir dir;
  // A large landed list (the bound a job may reach) comes back whole and in order.
  std::vector<std::string> many;
  // Every seventh name, from 0 on, carries quotes and a non-ASCII letter: i = 7 gives file-7
  // "quoted" ü, i = 8 plain file-8. A fault in escaping or encoding would therefore break the
  // comparison after the reopen.
  for (int i = 0; i < 200'000; ++i) many.push_back("file-" + std::to_string(i) + (i % 7 ? "" : " \"quoted\" ü"));
  {
    // This store must be destroyed before the open below, because a directory whose store is still
    // open is refused.
    auto store = openOrFail(dir.path());
    ASSERT_TRUE(store);
    // The character's code is added to 1000, so in ASCII "a" is created at 1097 and "d" at 1100.
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(wait(store->insert(job(id, 1000 + id[0]))), std::nullopt);
    EXPECT_EQ(wait(store->recordSuccess("a", many)), std::nullopt);
    EXPECT_EQ(wait(store->recordFailure("b", "job timed out after 3s")), std::nullopt);
    EXPECT_EQ(wait(store->remove("c")), std::nullopt);
    // A second insert of one id is refused, and only that write fails.
    EXPECT_NE(wait(store->insert(job("d", 1))), std::nullopt);
  }
  auto store = openOrFail(dir.path());
  ASSERT_TRUE(store);
  auto jobs = store->load();
  // Four inserts less the removed "c" leave three. This has to be an assertion, as the lines below
  // index into the result.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, "a");
  EXPECT_EQ(jobs[0].state, JobState::finished);
  EXPECT_EQ(jobs[0].files, many);
  EXPECT_EQ(jobs[1].id, "b");
  EXPECT_EQ(jobs[1].state, JobState::failed);
  EXPECT_EQ(jobs[1].failureText, "job timed out after 3s");
  EXPECT_TRUE(jobs[1].ephemeral);
  EXPECT_EQ(jobs[1].copyName, "c-b-backup-b");
  EXPECT_EQ(jobs[2].id, "d");
  EXPECT_EQ(jobs[2].state, JobState::running);
  // The refused second insert carried 1 as its creation time, so 1100 here shows that it did not
  // overwrite the first row.
  EXPECT_EQ(jobs[2].createdUnixMs, 1000 + 'd');
}

// Writes queued at once share commits and each still completes, with its own result.
TEST(JobStore, ManyWritesAtOnceAllComplete) {
  TempDir dir;
  auto store = openOrFail(dir.path());
  ASSERT_TRUE(store);
  boost::asio::io_context ioc;
  std::vector<std::future<JobStore::Done>> done;
  // The ids wrap at 400: writes 0 to 399 are new, while 400 to 499 repeat ids 0 to 99, which makes
  // the 100 failures expected below. No write starts until run() is called.
  for (int i = 0; i < 500; ++i)
    done.push_back(boost::asio::co_spawn(ioc, store->insert(job(std::to_string(i % 400), i)), boost::asio::use_future));
  ioc.run();
  int failed = 0;
  for (auto& d : done) failed += d.get().has_value();
  EXPECT_EQ(failed, 100) << "the repeated ids, and only they";
  EXPECT_EQ(store->load().size(), 400u);
}

TEST(JobStore, RefusesWhatItCannotUse) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    const char* message;
    const char* cause;  // part of it
  };
  const Case cases[] = {
      {"garbage in the file", [](const std::string& dir) { std::ofstream(dir + "/jobs.sqlite") << std::string(8192, 'x'); },
       wire::storeUnreadable, "file is not a database"},
      {"another program's database",
       [](const std::string& dir) { sqlite::Database(dir + "/jobs.sqlite", true).exec("CREATE TABLE t (x)"); },
       wire::storeUnreadable, wire::storeNotOurs},
      {"a file where the directory should be", [](const std::string& dir) { std::ofstream(dir + "/state") << "x"; },
       wire::stateDirUnusable, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.spoil(dir.path());
    // Compared as a string, since == on two char pointers would compare addresses. The last case
    // opens the regular file "state" as if it were a directory; the others open the directory
    // holding the spoiled jobs.sqlite.
    std::string target = std::string(c.message) == wire::stateDirUnusable ? dir.path() + "/state" : dir.path();
    auto opened = JobStore::open(target);
    auto* fault = std::get_if<StoreFault>(&opened);
    ASSERT_TRUE(fault);
    EXPECT_STREQ(fault->message, c.message);
    EXPECT_NE(fault->cause.find(c.cause), std::string::npos) << fault->cause;
  }
}

TEST(JobStore, ASecondOpenMeetsTheFirstsLockAndItsPid) {
  TempDir dir;
  auto first = openOrFail(dir.path());
  ASSERT_TRUE(first);
  // The first store is still in scope and holds its lock, which refuses a second open even from
  // the same process.
  auto opened = JobStore::open(dir.path());
  auto* fault = std::get_if<StoreFault>(&opened);
  ASSERT_TRUE(fault);
  EXPECT_STREQ(fault->message, wire::storeInUse);
  EXPECT_EQ(fault->subject, dir.path());
  // For a store in use the cause is the bare pid of the holder, here the test's own because both
  // opens happen in this process.
  EXPECT_EQ(fault->cause, std::to_string(::getpid()));
  // The first is unharmed.
  EXPECT_EQ(wait(first->insert(job("x", 1))), std::nullopt);
}

}  // namespace
}  // namespace skiff::store::test
