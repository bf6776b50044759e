#include "model/db/db_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "model/db/database_error.h"
#include "model/db/statement.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace fs = boost::filesystem;

namespace {

const char kDatabaseName[] = "halvio.db";

// SQLite creates a new file with the process umask (often 0644); the database
// holds share passwords, so the file is made 0600 before SQLite first opens it.
// SQLite gives its journal the same mode as the database file.
void createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // A failure is left for SQLite's open to report with its own message.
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

void DbHelper::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  createPrivateFile(path);
  if (m_db.connect(path) != 0) {
    std::string message = m_db.error_msg();
    m_db.disconnect();
    throw sqlite3pp::database_error(message);
  }
  m_db.set_busy_timeout(busyTimeout);
  try {
    m_db.execute("PRAGMA foreign_keys = ON;");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: foreign keys not enabled: " << e.what());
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
    HALVIO_LOG("Database: " << what << " failed: " << e.what());
  }
}
