#pragma once
// The jobs on disk: one SQLite file in the state directory, so that a job and its outcome
// outlive the process. Every write runs on the store's own thread and completes, on the
// caller's executor, only once it is durable; writes that queue meanwhile share a commit.
// The store logs nothing (it sees only base): every failure is given back as a value, and
// its one caller, the job registry, logs it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/job_state.hpp"

namespace skiff::store {

namespace sqlite {
class Database;
}

// One job as the store holds it.
struct StoredJob {
  std::string id;
  std::string container;
  std::string copyName;
  bool ephemeral = false;
  std::int64_t createdUnixMs = 0;  // wall clock: the sweep's age must survive restarts
  JobState state = JobState::running;
  std::string failureText;         // with failed
  // With finished: the landed names, in landing order. With running: the names marked
  // landed, whose links may have begun; a job cut short must leave none of them.
  std::vector<std::string> files;
};

// A copy whose stop its job could not have done (the daemon away, the link cut): owed until
// the daemon says it is stopped or gone.
struct OwedStop {
  std::string copyName;
  std::string jobId;  // the mark the copy carries
  bool ephemeral = false;
};

// Why the store cannot be used at start-up: the fatal line's message and its fields.
struct StoreFault {
  const char* message;
  std::string subjectKey;  // "directory" or "file"
  std::string subject;
  std::string cause;
};

class JobStore {
 public:
  static constexpr const char* fileName = "jobs.sqlite";
  static constexpr const char* lockName = "lock";

  // Takes the directory's lock, then opens (or creates) the store file in it. A fault is
  // given back, never thrown: start-up turns it into its fatal line.
  static std::variant<std::unique_ptr<JobStore>, StoreFault> open(const std::string& directory);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::string& file() const { return file_; }

  // Every job held, oldest first. Start-up only, before any write is queued.
  std::vector<StoredJob> load();
  // Every stop still owed. Start-up only, as load().
  std::vector<OwedStop> loadOwed();

  // The writes. Each gives nothing once durable, or the text of why it failed (then the
  // store holds what it held before).
  using Done = std::optional<std::string>;
  boost::asio::awaitable<Done> insert(StoredJob job);
  // The names a running job is about to link, before the first of them appears.
  boost::asio::awaitable<Done> markLanded(std::string id, std::vector<std::string> files);
  boost::asio::awaitable<Done> recordFailure(std::string id, std::string text);
  boost::asio::awaitable<Done> recordSuccess(std::string id, std::vector<std::string> files);
  boost::asio::awaitable<Done> remove(std::string id);
  // The same removal for callers that wait for nothing (the sweep, a collected job); it also
  // gives freed pages back. `done`, when set, is told the outcome on the store's thread.
  void removeLater(std::string id, std::function<void(Done)> done = {});

  // A stop owed, and one paid; neither is waited for. `done`, when set, is told the outcome on
  // the store's thread.
  void oweStop(OwedStop stop, std::function<void(Done)> done = {});
  void paidStop(std::string copyName, std::function<void(Done)> done = {});

  // Fault point for tests: a pause after each durable insert, before it completes.
  void pauseAfterInsert(std::chrono::milliseconds pause) { insertPause_ = pause; }

 private:
  using Work = std::function<void(sqlite::Database&)>;
  struct Op {
    Work work;
    std::function<void(Done)> done;
    bool insert = false;
  };

  JobStore(std::string file, int lockFd, std::unique_ptr<sqlite::Database> db);
  void enqueue(Op op);
  void serve();
  void commitBatch(std::vector<Op>& batch);

  // Not a coroutine itself (nor are the writes above): g++ 12 mishandles a coroutine's
  // by-value parameters that are temporaries, and the initiation needs no frame of its own.
  template <class WorkFn>
  boost::asio::awaitable<Done> submit(WorkFn work, bool isInsert = false) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Done)>(
        [this, isInsert, work = std::move(work)](auto handler) mutable {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          enqueue(Op{std::move(work),
                     [held](Done done) {
                       auto executor = asio::get_associated_executor(*held);
                       asio::post(executor, [held, done = std::move(done)]() mutable { (*held)(std::move(done)); });
                     },
                     isInsert});
        },
        asio::use_awaitable);
  }

  std::string file_;
  int lockFd_;
  std::unique_ptr<sqlite::Database> db_;
  std::chrono::milliseconds insertPause_{0};

  std::mutex mutex_;  // guards queue_ and closing_
  std::condition_variable wake_;
  std::deque<Op> queue_;
  bool closing_ = false;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace skiff::store
