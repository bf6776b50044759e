// Users, backup settings and uploaded photos of "halvio.db". Names and URLs
// are bound to their statements, so any text (quotes included) is stored as it
// stands.
#include <sqlite3.h>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/db_writes.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "model/db/transaction.h"
#include "platform/log.h"

namespace {

using db_detail::kFakeUser;

using db_detail::executeLogged;

// The same inside a transaction, as long as the failure undid only the
// statement. A failure after which SQLite rolled the whole transaction back
// (a full disk, an I/O error) is raised: going on would commit nothing and
// report "no transaction is active" instead of the real cause.
void executeInTransaction(sqlite3pp::database& db, sqlite3pp::statement& st, const char* what) {
  try {
    st.execute();
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: " << what << " failed: " << halvio::quotedForLog(e.what()));
    if (db.handle() && sqlite3_get_autocommit(db.handle())) throw;
  }
}

// The _ID of the row whose column equals value, -1 when none.
int rowWhere(sqlite3pp::database& db, const char* sql, const std::string& value) {
  sqlite3pp::query q(db, sql);
  q.bind(":value", value);
  int id = -1;
  for (sqlite3pp::query::row row : q) id = row.get<int>(0);
  return id;
}

// An account name the service has not told is stored as NULL, never as an
// empty text: names are unique, and an empty one would keep every later
// account whose name is not known yet from having a row of its own.
void bindAccount(sqlite3pp::statement& st, const char* parameter, const std::string& account) {
  if (account.empty()) {
    st.bind_null(parameter);
  } else {
    st.bind(parameter, account);
  }
}

// Runs a write of a user change; a failure is raised, so that the change is
// undone as a whole (the caller's transaction rolls back).
void executeUserChange(sqlite3pp::statement& st, const char* what) {
  try {
    st.execute();
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: " << what << " failed: " << halvio::quotedForLog(e.what()));
    throw;
  }
}

}  // namespace

int DbHelper::getActiveUser(std::string* signIn, std::string* account) {
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  sqlite3pp::query q(m_db, "SELECT _ID, sso_user, name FROM users WHERE active = 1");
  int result = -1;
  for (sqlite3pp::query::row row : q) {
    result = row.get<int>(0);
    if (signIn) *signIn = row.get<std::string>(1);
    if (account) *account = row.get<std::string>(2);
  }
  return result;
}

bool DbHelper::hasActiveUser() { return getActiveUser() != -1; }

bool DbHelper::setActiveUser(const std::string& signIn, const std::string& account) {
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  // The account's row already the only active one, with both names: nothing
  // to write (a full disk, which refuses even a write that changes nothing,
  // then costs nothing).
  if (!m_fakeUserPending) {
    sqlite3pp::query q(m_db, "SELECT sso_user, name, active FROM users WHERE active = 1 OR sso_user = :signIn");
    q.bind(":signIn", signIn);
    int rows = 0;
    bool same = false;
    for (sqlite3pp::query::row row : q) {
      ++rows;
      same = !row.is_null(0) && row.get<std::string>(0) == signIn && row.get<int>(2) == 1 &&
             (account.empty() || row.get<std::string>(1) == account);
    }
    if (rows == 1 && same) return false;
  }
  // One write transaction, its lock taken first: other connections never see
  // a moment with no active user, and the reads inside cannot deadlock with
  // another writer.
  sqlite3pp::transaction tx(m_db, /*immediate=*/true);
  if (m_fakeUserPending) {
    m_fakeUserPending = false;
    sqlite3pp::statement st(m_db, "UPDATE users SET sso_user = :signIn, name = :account WHERE name = :fake");
    st.bind(":signIn", signIn).bind(":fake", std::string(kFakeUser));
    bindAccount(st, ":account", account);
    executeInTransaction(m_db, st, "naming the placeholder user");
  }
  const int previous = getActiveUser();
  // The account's row: the one that bears its account name, else the one of
  // the sign-in name, unless that row bears the name of another account.
  // Rows written before the name was stored as NULL hold an empty name,
  // which counts as not known.
  const int byAccount =
      account.empty() ? -1 : rowWhere(m_db, "SELECT _ID FROM users WHERE name = :value", account);
  const int bySignIn = rowWhere(m_db, "SELECT _ID FROM users WHERE sso_user = :value", signIn);
  int row = byAccount;
  if (row == -1 && bySignIn != -1) {
    std::string stored;
    {
      sqlite3pp::query q(m_db, "SELECT name FROM users WHERE _ID = :id");
      q.bind(":id", bySignIn);
      for (sqlite3pp::query::row r : q) stored = r.get<std::string>(0);
    }
    if (account.empty() || stored.empty()) row = bySignIn;
  }
  if (bySignIn != -1 && bySignIn != row) {
    // The sign-in name was last used for another account (or for one the
    // service never named): that row keeps its settings and records under
    // its account name, and gives up the sign-in name, which is unique.
    HALVIO_LOG("Database: the user row " << bySignIn << " belongs to another account; it gives up its sign-in name");
    sqlite3pp::statement st(m_db, "UPDATE users SET sso_user = NULL WHERE _ID = :id");
    st.bind(":id", bySignIn);
    executeUserChange(st, "releasing the sign-in name");
  }
  bool made = false;
  if (row != -1) {
    // A row known only by its account name (from a schema before sso_user)
    // takes the sign-in name; a row whose account name was not known takes
    // the one the service has now told.
    sqlite3pp::statement st(m_db,
                            "UPDATE users SET sso_user = :signIn, name = COALESCE(:account, name) WHERE _ID = :id");
    st.bind(":signIn", signIn).bind(":id", row);
    bindAccount(st, ":account", account);
    executeUserChange(st, "naming the user");
  } else {
    sqlite3pp::statement st(m_db, "INSERT INTO users ( sso_user, name, active) VALUES (:signIn, :account, 1)");
    st.bind(":signIn", signIn);
    bindAccount(st, ":account", account);
    executeUserChange(st, "adding the user");
    row = static_cast<int>(m_db.last_insert_rowid());
    made = true;
  }
  {
    sqlite3pp::statement st(m_db, "UPDATE users SET active = (_ID = :id)");
    st.bind(":id", row);
    executeUserChange(st, "activating the user");
  }
  const bool changed = made && row != previous;
  // The stored devices, shares and listings belonged to another user.
  if (changed) deleteAllDevices();
  if (sqlite3_get_autocommit(m_db.handle()))
    throw sqlite3pp::database_error("changing the active user was rolled back (see the log)");
  tx.commit();
  return changed;
}

void DbHelper::clearActiveUser() {
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "UPDATE users SET active = 0 ");
    executeLogged(st, "clearing the active user");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: clearing the active user failed: " << halvio::quotedForLog(e.what()));
  }
}

void DbHelper::setBackupUrl(const char* url, const char* signIn) {
  if (!signIn) return;
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "UPDATE users SET backup_url = :url WHERE sso_user = :signIn");
    if (url) {
      st.bind(":url", std::string(url));
    } else {
      st.bind_null(":url");
    }
    st.bind(":signIn", std::string(signIn));
    executeLogged(st, "storing the backup folder");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: storing the backup folder failed: " << halvio::quotedForLog(e.what()));
  }
}

std::string DbHelper::getBackupUrl(const char* signIn) {
  if (!signIn) return std::string();
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  sqlite3pp::query q(m_db, "SELECT backup_url FROM users WHERE sso_user = :signIn");
  q.bind(":signIn", std::string(signIn));
  std::string result;
  for (sqlite3pp::query::row row : q) {
    if (!row.is_null(0)) result = row.get<std::string>(0);
  }
  return result;
}

void DbHelper::setUseCellularData(bool useCell, const char* signIn) {
  if (!signIn) return;
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "UPDATE users SET use_cell = :useCell WHERE sso_user = :signIn");
    st.bind(":useCell", useCell ? 1 : 0).bind(":signIn", std::string(signIn));
    executeLogged(st, "storing the cellular flag");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: storing the cellular flag failed: " << halvio::quotedForLog(e.what()));
  }
}

bool DbHelper::getUseCellularData(const char* signIn) {
  if (!signIn) return false;
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  sqlite3pp::query q(m_db, "SELECT use_cell FROM users WHERE sso_user = :signIn");
  q.bind(":signIn", std::string(signIn));
  bool result = false;
  for (sqlite3pp::query::row row : q) result = row.get<bool>(0);
  return result;
}

void DbHelper::getUploadedPhotos(PhotoRecords& photos, bool onlyActiveUser) {
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  photos.clear();
  std::string sql = "SELECT name, date, size, write_ns FROM photos";
  if (onlyActiveUser) {
    sql += " INNER JOIN uploaded_photos ON photos._ID = uploaded_photos.photo_id WHERE user_id = :userId";
  }
  const int userId = onlyActiveUser ? getActiveUser() : -1;
  sqlite3pp::query q(m_db, sql);
  q.bind(":userId", userId);
  for (sqlite3pp::query::row row : q) {
    // Rows carried over from old files may lack a name or a date: such a row
    // cannot stand for a photo and is skipped.
    if (row.is_null(0) || row.is_null(1)) continue;
    const std::string name = row.get<std::string>(0);
    boost::posix_time::ptime date;
    if (!halvio::db::tryReadTime(row.get<std::string>(1), date)) {
      HALVIO_LOG("Database: photo with an unreadable date skipped");
      continue;
    }
    const long long size = row.get<long long>(2);
    PhotoRecord record{name, date};
    record.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    record.modified = row.get<long long>(3);
    photos.insert(std::make_pair(name, record));
  }
}

// Prepared once per connection: the record of each photo of a backup binds
// and runs them (SQLite prepares a statement again by itself when the schema
// changed meanwhile).
struct DbHelper::PhotoStatements {
  explicit PhotoStatements(sqlite3pp::database& db)
      : begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        activeUser(db, "SELECT _ID FROM users WHERE active = 1"),
        find(db, "SELECT _ID FROM photos WHERE name = :name"),
        insert(db, "INSERT INTO photos (name, date, size, write_ns) VALUES(:name, :date, :size, :write)"),
        version(db, "UPDATE photos SET size = :size, write_ns = :write WHERE _ID = :id"),
        link(db, "INSERT INTO uploaded_photos ( photo_id, user_id) VALUES (:photo_id, :user_id)") {}
  sqlite3pp::statement begin, commit, rollback;
  sqlite3pp::query activeUser, find;
  sqlite3pp::statement insert, version, link;
};

namespace {

// The first column of the query's first row, -1 when it has none; the query
// is left reset (no read lock kept).
int firstId(sqlite3pp::query& q) {
  int id = -1;
  if (q.next()) {
    id = q.current().get<int>(0);
    q.reset();
  }
  return id;
}

// The first column of the query's last row (as getActiveUser reads it), -1
// when it has none.
int lastId(sqlite3pp::query& q) {
  int id = -1;
  while (q.next()) id = q.current().get<int>(0);
  return id;
}

void bindVersion(sqlite3pp::statement& st, const PhotoRecord& record) {
  st.bind(":size", static_cast<long long>(record.size));
  if (record.modified != 0) {
    st.bind(":write", static_cast<long long>(record.modified));
  } else {
    st.bind_null(":write");
  }
}

}  // namespace

void DbHelper::addUploadedPhoto(const PhotoRecord& record) { addUploadedPhotos({record}); }

void DbHelper::addUploadedPhotos(const std::vector<PhotoRecord>& records) {
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  if (records.empty()) return;
  if (!m_photoStatements) m_photoStatements.reset(new PhotoStatements(m_db));
  PhotoStatements& st = *m_photoStatements;
  // The photos' rows and their links to the user: one commit (one wait for
  // the disk), all or nothing.
  st.begin.execute();
  try {
    for (const PhotoRecord& record : records) {
      st.find.bind(":name", record.name);
      int photo = firstId(st.find);
      if (photo < 0) {
        st.insert.bind(":name", record.name).bind(":date", halvio::db::timeText(record.date));
        bindVersion(st.insert, record);
        st.insert.execute();
        photo = firstId(st.find);
        if (photo < 0) throw sqlite3pp::database_error("stored photo not found");
      } else if (record.size != 0 || record.modified != 0) {
        // The version sent now is the one the device holds.
        bindVersion(st.version, record);
        st.version.bind(":id", photo);
        st.version.execute();
      }
      st.link.bind(":photo_id", photo).bind(":user_id", lastId(st.activeUser));
      st.link.execute();
    }
    st.commit.execute();
  } catch (...) {
    // A failed COMMIT or statement: nothing of the record stays. SQLite may
    // have rolled back already (a full disk), and then ROLLBACK has nothing
    // to undo.
    st.find.reset();
    st.activeUser.reset();
    if (m_db.handle() && !sqlite3_get_autocommit(m_db.handle())) {
      try {
        st.rollback.execute();
      } catch (const sqlite3pp::database_error& e) {
        HALVIO_LOG("Database: undoing a photo's record failed: " << halvio::quotedForLog(e.what()));
      }
    }
    throw;
  }
}
