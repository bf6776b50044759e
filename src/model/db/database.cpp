#include "model/db/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

#include "model/db/database_error.h"

namespace sqlite3pp {

namespace {

// Files (device, inode) in which a connection met damage.
std::mutex g_damagedMutex;
std::set<std::pair<unsigned long long, unsigned long long>> g_damaged;

bool fileIdentity(const std::string& path, unsigned long long& dev, unsigned long long& ino) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  dev = static_cast<unsigned long long>(st.st_dev);
  ino = static_cast<unsigned long long>(st.st_ino);
  return true;
}

}  // namespace

bool database::is_damage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool database::file_marked_damaged(const std::string& path) {
  unsigned long long dev = 0, ino = 0;
  if (!fileIdentity(path, dev, ino)) return false;
  std::lock_guard<std::mutex> lock(g_damagedMutex);
  return g_damaged.count({dev, ino}) != 0;
}

void database::forget_damage(const std::string& path) {
  unsigned long long dev = 0, ino = 0;
  if (!fileIdentity(path, dev, ino)) return;
  std::lock_guard<std::mutex> lock(g_damagedMutex);
  g_damaged.erase({dev, ino});
}

void database::note_result(int rc) const {
  if (!is_damage(rc) || (dev_ == 0 && ino_ == 0)) return;
  std::lock_guard<std::mutex> lock(g_damagedMutex);
  g_damaged.insert({dev_, ino_});
}

database::database(const std::string& path) {
  const int rc = connect(path);
  if (rc != SQLITE_OK) {
    std::string message = error_msg();
    disconnect();
    throw database_error(message, rc);
  }
}

database::~database() { disconnect(); }

int database::connect(const std::string& path) {
  disconnect();
  open_error_.clear();
  open_rc_ = 0;
  dev_ = ino_ = 0;
  // The path is the caller's: the programs give the real path of a data
  // folder they checked, component by component (a link of the user's own
  // above it is followed then, never by SQLite, whose no-follow switch
  // refuses a link anywhere in the path).
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle of a failed open still carries the reason; keep it, then
    // release the handle so the object holds nothing half-open.
    open_error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    open_rc_ = rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return rc;
  }
  sqlite3_extended_result_codes(db_, 0);
  fileIdentity(path, dev_, ino_);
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
    note_result(rc);
    throw database_error(text, rc);
  }
}

long long database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

std::string database::error_msg() const {
  if (!db_) return open_error_.empty() ? std::string("database is not open") : open_error_;
  return sqlite3_errmsg(db_);
}

void database::throw_error(int rc) const {
  note_result(rc);
  throw database_error(error_msg(), rc);
}

}  // namespace sqlite3pp
