#include "store/sqlite.hpp"

#include <sqlite3.h>

namespace skiff::store::sqlite {

Database::Database(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = ::sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? ::sqlite3_errmsg(db_) : ::sqlite3_errstr(rc);
    ::sqlite3_close(db_);
    db_ = nullptr;
    throw Error(message, rc & 0xff);
  }
  ::sqlite3_extended_result_codes(db_, 0);
}

Database::~Database() { ::sqlite3_close(db_); }

void Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = ::sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string why = message ? message : ::sqlite3_errstr(rc);
    ::sqlite3_free(message);
    throw Error(why, rc & 0xff);
  }
}

Statement Database::prepare(std::string_view sql) { return Statement(*this, sql); }

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  int rc = ::sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement::~Statement() { ::sqlite3_finalize(stmt_); }

void Statement::fail(int code) { throw Error(::sqlite3_errmsg(db_->handle()), code & 0xff); }

Statement& Statement::bind(int index, std::string_view text) {
  int rc = ::sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = ::sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  int rc = ::sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = ::sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = ::sqlite3_errmsg(db_->handle());
  ::sqlite3_reset(stmt_);
  throw Error(message, rc & 0xff);
}

void Statement::run() {
  try {
    while (step()) {
    }
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

void Statement::reset() {
  ::sqlite3_reset(stmt_);
  ::sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) {
  const auto* data = ::sqlite3_column_text(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), ::sqlite3_column_bytes(stmt_, column)) : std::string();
}

std::optional<std::string> Statement::optionalText(int column) {
  if (::sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) { return ::sqlite3_column_int64(stmt_, column); }

}  // namespace skiff::store::sqlite
