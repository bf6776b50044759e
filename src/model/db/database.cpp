#include "model/db/database.h"

#include <sqlite3.h>

#include "model/db/database_error.h"

namespace sqlite3pp {

database::database(const std::string& path) {
  if (connect(path) != SQLITE_OK) {
    std::string message = error_msg();
    disconnect();
    throw database_error(message);
  }
}

database::~database() { disconnect(); }

int database::connect(const std::string& path) {
  disconnect();
  open_error_.clear();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle of a failed open still carries the reason; keep it, then
    // release the handle so the object holds nothing half-open.
    open_error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return rc;
  }
  sqlite3_extended_result_codes(db_, 0);
  return rc;
}

void database::disconnect() noexcept {
  if (db_) {
    // close_v2 defers the close until every statement is finalised, so it
    // cannot fail because a statement outlived the connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (db_) sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

void database::execute(const std::string& sql) {
  if (!db_) throw database_error("database is not open");
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw database_error(text);
  }
}

long long database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

std::string database::error_msg() const {
  if (!db_) return open_error_.empty() ? std::string("database is not open") : open_error_;
  return sqlite3_errmsg(db_);
}

void database::throw_error() const { throw database_error(error_msg()); }

}  // namespace sqlite3pp
