#include "model/db/db_helper.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/filesystem.hpp>

#include "model/db/database_error.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace fs = boost::filesystem;

namespace {

const char kDatabaseName[] = "halvio.db";

// SQLite creates a new file with the process umask (often 0644); the database
// holds share passwords, so the file is made 0600 (whatever the umask) before
// SQLite first opens it. SQLite gives its journal the same mode as the
// database file. A link in place of the file is refused: the database is a
// file of the data folder, and SQLite would keep its journal beside the
// link. Throws database_error naming the file when it cannot be made.
void createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    const bool madePrivate = ::fchmod(fd, 0600) == 0;
    const int error = errno;
    ::close(fd);
    if (madePrivate) return;
    ::unlink(path.c_str());
    throw sqlite3pp::database_error("cannot make the database " + path + " 0600: " + std::strerror(error),
                                    SQLITE_CANTOPEN);
  }
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return;  // SQLite opens it
  throw sqlite3pp::database_error(
      "cannot open the database " + path + ": " +
          (error == EEXIST ? std::string("a link stands in its place; the database is a file of the data folder")
                           : std::string(std::strerror(error))),
      SQLITE_CANTOPEN);
}

// One recovery at a time in the process: two connections that meet the same
// damage must move one file aside, not the fresh one the other just made.
std::mutex g_recoveryMutex;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the database at path aside, with the journal files SQLite keeps
// beside it (a journal left there would be played into the fresh file), to
// a name with the time: "halvio.db.damaged-20240102T030405". Returns that
// name; throws database_error when the file cannot be moved.
std::string moveAside(const std::string& path) {
  const std::string stamp = halvio::db::timeText(halvio::db::localNowSeconds());
  std::string aside = path + ".damaged-" + stamp;
  for (int n = 2; exists(aside); ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    throw sqlite3pp::database_error("cannot move the damaged database " + path +
                                    " aside: " + std::strerror(errno));
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string companion = path + suffix;
    if (!exists(companion)) continue;
    // An empty journal (what each commit leaves) holds nothing to keep.
    struct stat st;
    if (::lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        ::unlink(companion.c_str()) == 0)
      continue;
    if (::rename(companion.c_str(), (aside + suffix).c_str()) != 0 && ::unlink(companion.c_str()) != 0) {
      throw sqlite3pp::database_error("cannot move " + companion + " aside: " + std::strerror(errno));
    }
  }
  return aside;
}

}  // namespace

std::string databaseDirectory() {
  const fs::path documents = halvio::documentsDirectory();
  const fs::path oldPath = fs::path(halvio::cachesDirectory()) / kDatabaseName;
  const fs::path newPath = documents / kDatabaseName;
  boost::system::error_code ec;
  // Only into an empty place: a file already in Documents is the one in use.
  if (fs::exists(oldPath, ec) && !fs::exists(newPath, ec)) {
    fs::rename(oldPath, newPath, ec);
    if (ec) HALVIO_LOG("Moving the database out of Caches failed: " << ec.message());
  }
  struct stat st {};
  if (::lstat(newPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    HALVIO_LOG("DB file is readonly!!!");
    ::chmod(newPath.c_str(), 0600);
  }
  return documents.string();
}

DbHelper::DbHelper(const char* directory, std::chrono::milliseconds busyTimeout) {
  const std::string dir = directory ? std::string(directory) : databaseDirectory();
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += kDatabaseName;
  open(path, busyTimeout);
}

DbHelper::~DbHelper() = default;

// A damaged file ("file is not a database", "database disk image is
// malformed") would fail every run for ever: it is kept aside and a fresh
// database takes its place; the catalogue fills again from the devices.
// Damage is found here, as the file is opened, or by any statement of a
// connection of this process, which marks the file for the next opening.
void DbHelper::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  if (sqlite3pp::database::file_marked_damaged(path)) recoverDamaged(path, "damage met earlier in this run");
  try {
    openFile(path, busyTimeout);
  } catch (const sqlite3pp::database_error& e) {
    if (!sqlite3pp::database::is_damage(e.code())) throw;
    m_db.disconnect();
    recoverDamaged(path, e.what());
    openFile(path, busyTimeout);
  }
}

void DbHelper::recoverDamaged(const std::string& path, const std::string& why) {
  std::lock_guard<std::mutex> lock(g_recoveryMutex);
  // Another connection may have put a fresh file there meanwhile.
  if (!sqlite3pp::database::file_marked_damaged(path)) return;
  sqlite3pp::database::forget_damage(path);
  const std::string aside = moveAside(path);
  HALVIO_LOG("Database: " << halvio::quotedForLog(path) << " is damaged (" << halvio::quotedForLog(why)
                          << "); kept as " << halvio::quotedForLog(aside) << ", starting a fresh database");
}

void DbHelper::openFile(const std::string& path, std::chrono::milliseconds busyTimeout) {
  createPrivateFile(path);
  const int rc = m_db.connect(path);
  if (rc != 0) {
    std::string message = "cannot open the database " + path + ": " + m_db.error_msg();
    m_db.disconnect();
    throw sqlite3pp::database_error(message, rc);
  }
  m_db.set_busy_timeout(busyTimeout);
  try {
    m_db.execute("PRAGMA foreign_keys = ON;");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: foreign keys not enabled: " << halvio::quotedForLog(e.what()));
  }
  // Reading the schema finds a damaged header or schema page now, before
  // any work is done on the file (a page of a table is checked when read).
  sqlite3pp::query(m_db, "SELECT COUNT(*) FROM sqlite_master").next();
  // A commit empties the journal instead of deleting it: the file system
  // keeps one journal file rather than making and freeing one a commit (a
  // file system slows down as it hands out new files amid many just freed).
  // An empty journal is never played back, so a data folder restored from
  // a copy is read as it stands, as with a deleted one.
  try {
    sqlite3pp::query(m_db, "PRAGMA journal_mode = TRUNCATE;").next();
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: journal kept as before: " << halvio::quotedForLog(e.what()));
  }
  bringSchemaUpToDate();
}

int DbHelper::getVersion() {
  sqlite3pp::query q(m_db, "PRAGMA user_version;");
  if (q.column_count() != 1) throw sqlite3pp::database_error("PRAGMA user_version gave no single column");
  if (!q.next()) return 0;
  return q.current().get<int>(0);
}

bool DbHelper::tableExists(const char* table) {
  sqlite3pp::query q(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name");
  q.bind(":name", std::string(table));
  return q.next();
}

bool DbHelper::columnExists(const char* table, const char* column) {
  sqlite3pp::query q(m_db, "SELECT 1 FROM pragma_table_info(:table) WHERE name = :column");
  q.bind(":table", std::string(table));
  q.bind(":column", std::string(column));
  return q.next();
}

void DbHelper::executeIgnoringFailure(const char* what, const std::string& sql) {
  try {
    sqlite3pp::statement(m_db, sql).execute();
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: " << what << " failed: " << halvio::quotedForLog(e.what()));
  }
}
