#pragma once
// A thin RAII hold on libsqlite3: a connection and its prepared statements, with failures as
// exceptions that carry SQLite's own message. Only what the job store needs; one thread uses
// a connection at a time.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace skiff::store::sqlite {

// A failed call: SQLite's message, and its primary result code (SQLITE_FULL, ...).
class Error : public std::runtime_error {
 public:
  Error(std::string message, int code) : std::runtime_error(std::move(message)), code(code) {}
  const int code;
};

class Statement;

class Database {
 public:
  // Opens (creating when `create`) the file read-write, never through a symbolic link;
  // throws Error when it cannot.
  Database(const std::string& path, bool create);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that give no rows.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by position, from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bindNull(int index);
  // One step: true while a row is there to read.
  bool step();
  // Steps to the end and makes the statement ready for its next bindings.
  void run();
  void reset();

  std::string text(int column);
  std::optional<std::string> optionalText(int column);
  std::int64_t integer(int column);

 private:
  [[noreturn]] void fail(int code);
  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace skiff::store::sqlite
