#include "store/job_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sqlite3.h>

#include "base/fault_point.hpp"
#include "base/wire_texts.hpp"
#include "store/sqlite.hpp"

namespace skiff::store {
namespace {

namespace json = boost::json;

// Marks the file as ours: any other SQLite database is refused, never written over.
constexpr std::int64_t applicationId = 0x536b6966;  // "Skif"
constexpr std::int64_t schemaVersion = 1;

constexpr const char* schema = R"(
  CREATE TABLE jobs (
    id TEXT PRIMARY KEY NOT NULL,
    container TEXT NOT NULL,
    copy TEXT NOT NULL,
    ephemeral INTEGER NOT NULL,
    created_ms INTEGER NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    failure TEXT,
    files TEXT
  ) WITHOUT ROWID;
)";

// The one binding of a job's state to the store's column: the numbers are on disk, so they
// never change meaning.
std::int64_t stateColumn(JobState state) {
  switch (state) {
    case JobState::running: return 0;
    case JobState::failed: return 1;
    case JobState::finished: return 2;
  }
  return 0;
}
JobState stateOf(std::int64_t column) {
  switch (column) {
    case 1: return JobState::failed;
    case 2: return JobState::finished;
    default: return JobState::running;
  }
}

constexpr const char* owedSchema = R"(
  CREATE TABLE IF NOT EXISTS owed_stops (
    copy TEXT PRIMARY KEY NOT NULL,
    job TEXT NOT NULL,
    ephemeral INTEGER NOT NULL
  ) WITHOUT ROWID;
)";

std::string errnoText(int error) { return std::strerror(error); }

std::string readPid(int fd) {
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string pid(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

std::string filesJson(const std::vector<std::string>& files) {
  json::array array;
  array.reserve(files.size());
  for (auto& name : files) array.emplace_back(name);
  return json::serialize(array);
}

std::vector<std::string> filesOf(const std::optional<std::string>& text) {
  std::vector<std::string> files;
  if (!text) return files;
  boost::system::error_code ec;
  json::value parsed = json::parse(*text, ec);
  if (ec || !parsed.is_array()) return files;
  for (auto& name : parsed.get_array())
    if (name.is_string()) files.emplace_back(name.get_string());
  return files;
}

// The first column of the first row of `sql`; the statement is done with before this returns,
// so no read stays open across what follows (a mode change refuses to run inside one).
std::int64_t number(sqlite::Database& db, const char* sql) {
  auto query = db.prepare(sql);
  query.step();
  return query.integer(0);
}
std::string text(sqlite::Database& db, const char* sql) {
  auto query = db.prepare(sql);
  query.step();
  return query.text(0);
}

// Sets the file up (a new one) or checks that it is ours and whole; the text of what is
// wrong otherwise.
std::optional<std::string> prepare(sqlite::Database& db, bool created) {
  std::int64_t found = number(db, "PRAGMA application_id");
  bool empty = number(db, "SELECT count(*) FROM sqlite_master") == 0;
  if (created && found == 0 && empty) {
    // Before the first table: freed pages can then be handed back to the file system.
    db.exec("PRAGMA auto_vacuum = INCREMENTAL");
    db.exec(std::string("BEGIN; ") + schema + "PRAGMA application_id = " + std::to_string(applicationId) +
            "; PRAGMA user_version = " + std::to_string(schemaVersion) + "; COMMIT;");
  } else if (found != applicationId) {
    return wire::storeNotOurs;
  }
  if (std::int64_t version = number(db, "PRAGMA user_version"); version != schemaVersion)
    return wire::storeVersionUnknown(version);
  if (std::string verdict = text(db, "PRAGMA quick_check"); verdict != "ok") return verdict;
  if (text(db, "PRAGMA journal_mode = WAL") != "wal") return wire::storeNoWal;
  // A commit is on the disk before its caller hears of it, a power cut included.
  db.exec("PRAGMA synchronous = FULL");
  // The write-ahead log is folded back often and trimmed after, so it stays small.
  db.exec("PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 4194304");
  // The copies whose stop is owed (the daemon could not be reached when their job ended): a
  // table that a store of the first schema gains as it is opened, which changes nothing of
  // what it held.
  db.exec(owedSchema);
  return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<JobStore>, StoreFault> JobStore::open(const std::string& directory) {
  auto unusable = [&](std::string cause) { return StoreFault{wire::stateDirUnusable, "directory", directory, cause}; };
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return unusable(errnoText(errno));
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return unusable(errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return unusable(errnoText(ENOTDIR));
  // Whoever may write in the folder may swap the lock or the store for a link to any file
  // this service can write: the folder must be this user's alone.
  if (st.st_uid != ::geteuid()) return unusable(wire::stateDirForeignOwner);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unusable(wire::stateDirOpenToOthers);
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return unusable(errnoText(errno));

  // One process per store: a second one must never take over a live one's jobs. Never
  // through a link: the pid goes into the lock itself, nowhere else.
  std::string lockPath = directory + "/" + lockName;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unusable(errnoText(errno));
  struct stat lockStat {};
  if (::fstat(fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) {
    ::close(fd);
    return unusable(wire::lockNotAFile);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    std::string holder = error == EWOULDBLOCK ? readPid(fd) : "";
    ::close(fd);
    if (error == EWOULDBLOCK) return StoreFault{wire::storeInUse, "directory", directory, holder};
    return unusable(errnoText(error));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int error = errno;
    ::close(fd);
    return unusable(errnoText(error));
  }

  std::string file = directory + "/" + fileName;
  // Only a file that is not there yet becomes a new store: an empty one, or another
  // program's empty database, is refused like any file that is not ours (a store truncated
  // by mistake must not silently start over without its jobs).
  struct stat fileStat {};
  bool existed = ::lstat(file.c_str(), &fileStat) == 0;
  if (existed && S_ISREG(fileStat.st_mode) && fileStat.st_size == 0) {
    ::close(fd);
    return StoreFault{wire::storeUnreadable, "file", file, wire::storeEmptyFile};
  }
  try {
    auto db = std::make_unique<sqlite::Database>(file, true);
    if (auto wrong = prepare(*db, !existed)) {
      ::close(fd);
      return StoreFault{wire::storeUnreadable, "file", file, *wrong};
    }
    return std::unique_ptr<JobStore>(new JobStore(file, fd, std::move(db)));
  } catch (const sqlite::Error& e) {
    ::close(fd);
    return StoreFault{wire::storeUnreadable, "file", file, e.what()};
  }
}

JobStore::JobStore(std::string file, int lockFd, std::unique_ptr<sqlite::Database> db)
    : file_(std::move(file)), lockFd_(lockFd), db_(std::move(db)), thread_([this] { serve(); }) {}

JobStore::~JobStore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
  db_.reset();
  ::close(lockFd_);
}

std::vector<StoredJob> JobStore::load() {
  std::lock_guard lock(mutex_);  // the store's thread is idle: nothing is queued yet
  std::vector<StoredJob> jobs;
  auto rows = db_->prepare(
      "SELECT id, container, copy, ephemeral, created_ms, state, failure, files FROM jobs ORDER BY created_ms");
  while (rows.step()) {
    StoredJob job;
    job.id = rows.text(0);
    job.container = rows.text(1);
    job.copyName = rows.text(2);
    job.ephemeral = rows.integer(3) != 0;
    job.createdUnixMs = rows.integer(4);
    job.state = stateOf(rows.integer(5));
    job.failureText = rows.optionalText(6).value_or("");
    job.files = filesOf(rows.optionalText(7));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

boost::asio::awaitable<JobStore::Done> JobStore::insert(StoredJob job) {
  return submit(
      [job = std::move(job)](sqlite::Database& db) {
        db.prepare("INSERT INTO jobs (id, container, copy, ephemeral, created_ms) VALUES (?, ?, ?, ?, ?)")
            .bind(1, job.id)
            .bind(2, job.container)
            .bind(3, job.copyName)
            .bind(4, std::int64_t{job.ephemeral})
            .bind(5, job.createdUnixMs)
            .run();
      },
      true);
}

std::vector<OwedStop> JobStore::loadOwed() {
  std::lock_guard lock(mutex_);  // start-up only, as load()
  std::vector<OwedStop> owed;
  auto rows = db_->prepare("SELECT copy, job, ephemeral FROM owed_stops");
  while (rows.step()) owed.push_back(OwedStop{rows.text(0), rows.text(1), rows.integer(2) != 0});
  return owed;
}

void JobStore::oweStop(OwedStop stop, std::function<void(Done)> done) {
  enqueue(Op{[stop = std::move(stop)](sqlite::Database& db) {
               db.prepare("INSERT OR REPLACE INTO owed_stops (copy, job, ephemeral) VALUES (?, ?, ?)")
                   .bind(1, stop.copyName)
                   .bind(2, stop.jobId)
                   .bind(3, std::int64_t{stop.ephemeral})
                   .run();
             },
             [done = std::move(done)](Done result) {
               if (done) done(std::move(result));
             }});
}

void JobStore::paidStop(std::string copyName, std::function<void(Done)> done) {
  enqueue(Op{[copyName = std::move(copyName)](sqlite::Database& db) {
               db.prepare("DELETE FROM owed_stops WHERE copy = ?").bind(1, copyName).run();
             },
             [done = std::move(done)](Done result) {
               if (done) done(std::move(result));
             }});
}

boost::asio::awaitable<JobStore::Done> JobStore::markLanded(std::string id, std::vector<std::string> files) {
  return submit([id = std::move(id), files = std::move(files)](sqlite::Database& db) {
    db.prepare("UPDATE jobs SET files = ? WHERE id = ? AND state = ?")
        .bind(1, filesJson(files))
        .bind(2, id)
        .bind(3, stateColumn(JobState::running))
        .run();
  });
}

boost::asio::awaitable<JobStore::Done> JobStore::recordFailure(std::string id, std::string text) {
  // A failed job leaves no names: none stay recorded for it.
  return submit([id = std::move(id), text = std::move(text)](sqlite::Database& db) {
    db.prepare("UPDATE jobs SET state = ?, failure = ?, files = NULL WHERE id = ?")
        .bind(1, stateColumn(JobState::failed))
        .bind(2, text)
        .bind(3, id)
        .run();
  });
}

boost::asio::awaitable<JobStore::Done> JobStore::recordSuccess(std::string id, std::vector<std::string> files) {
  return submit([id = std::move(id), files = std::move(files)](sqlite::Database& db) {
    db.prepare("UPDATE jobs SET state = ?, files = ? WHERE id = ?")
        .bind(1, stateColumn(JobState::finished))
        .bind(2, filesJson(files))
        .bind(3, id)
        .run();
  });
}

boost::asio::awaitable<JobStore::Done> JobStore::remove(std::string id) {
  return submit(
      [id = std::move(id)](sqlite::Database& db) { db.prepare("DELETE FROM jobs WHERE id = ?").bind(1, id).run(); });
}

void JobStore::removeLater(std::string id, std::function<void(Done)> done) {
  enqueue(Op{[id = std::move(id)](sqlite::Database& db) {
               db.prepare("DELETE FROM jobs WHERE id = ?").bind(1, id).run();
               db.exec("PRAGMA incremental_vacuum");
             },
             [done = std::move(done)](Done result) {
               if (done) done(std::move(result));
             }});
}

void JobStore::enqueue(Op op) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(op));
  }
  wake_.notify_one();
}

void JobStore::serve() {
  for (;;) {
    std::vector<Op> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Everything queued while the last commit was on its way to the disk shares the next.
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    commitBatch(batch);
  }
}

void JobStore::commitBatch(std::vector<Op>& batch) {
  auto inOne = [this](std::vector<Op>::iterator from, std::vector<Op>::iterator to) -> Done {
    try {
      db_->exec("BEGIN IMMEDIATE");
      try {
        for (auto it = from; it != to; ++it) it->work(*db_);
        db_->exec("COMMIT");
      } catch (...) {
        if (!::sqlite3_get_autocommit(db_->handle())) db_->exec("ROLLBACK");
        throw;
      }
      return std::nullopt;
    } catch (const sqlite::Error& e) {
      return std::string(e.what());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // A state directory deleted under the service takes the lock's last name with it: nothing
  // written from then on would be found by the next start (which may run beside this one on
  // a new folder), so every write fails until the service is restarted on its folder.
  struct stat lockStat {};
  if (::fstat(lockFd_, &lockStat) != 0 || lockStat.st_nlink == 0) {
    for (auto& op : batch) op.done(std::string(wire::stateDirDeleted));
    return;
  }
  bool anyInsert = false;
  for (auto& op : batch) anyInsert = anyInsert || op.insert;
  // Test builds may freeze this thread here, once the jobs are taken: their outcomes then
  // wait on a store that does not answer.
  if (!anyInsert) pauseAt("store-write");
  Done together = inOne(batch.begin(), batch.end());
  if (!together) {
    if (anyInsert && insertPause_.count() > 0) std::this_thread::sleep_for(insertPause_);
    for (auto& op : batch) op.done(std::nullopt);
    return;
  }
  // One write failed the shared commit: each is tried alone, so only that one fails.
  for (auto it = batch.begin(); it != batch.end(); ++it) it->done(batch.size() == 1 ? together : inOne(it, it + 1));
}

}  // namespace skiff::store
