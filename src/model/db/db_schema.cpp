// Schema of "halvio.db" and the upgrades from older versions. The whole check
// and upgrade runs in one write transaction, the version written last, so a
// failure or a crash leaves the file at its old version with its old tables,
// and two connections opening an old file at once upgrade it only once.
#include <string>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/db_writes.h"
#include "model/db/statement.h"
#include "model/db/transaction.h"
#include "platform/log.h"

namespace {

struct TableDefinition {
  const char* name;
  const char* create;
};

// The stored CREATE texts are part of the file format: keep them byte for byte.
// Columns added since are added to every file, a new one too, by the same
// ALTER TABLE (see addThumbnailColumn, addSerialColumn), so each table's text
// is one.
const TableDefinition kTables[] = {
    {"devices", "CREATE TABLE devices (device_id TEXT PRIMARY KEY, alias TEXT, access_time TEXT, model TEXT, ip TEXT)"},
    {"shares",
     "CREATE TABLE shares (_ID INTEGER PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE "
     "CASCADE, name TEXT NOT NULL, comment TEXT, user TEXT, access_time TEXT, password TEXT)"},
    {"files",
     "CREATE TABLE files (_ID INTEGER PRIMARY KEY, share_id INTEGER NOT NULL REFERENCES shares(_ID) ON DELETE "
     "CASCADE, name TEXT NOT NULL, attrs INTEGER, size INTEGER, create_tm TEXT, access_tm TEXT, write_tm TEXT, "
     "access_time TEXT, parent_id INTEGER REFERENCES files(_ID) ON DELETE CASCADE)"},
    {"photos", "CREATE TABLE photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER )"},
    {"users",
     "CREATE TABLE users (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, sso_user TEXT UNIQUE, backup_url TEXT, "
     "use_cell BOOLEAN, active BOOLEAN )"},
    {"uploaded_photos",
     "CREATE TABLE uploaded_photos (photo_id INTEGER REFERENCES photos (_ID) ON DELETE CASCADE, user_id INTEGER "
     "REFERENCES users (_ID) ON DELETE CASCADE)"},
};

// Children before parents, so that the cascades of each DROP find nothing
// left below.
const char* const kDropOrder[] = {"files", "shares", "devices", "photos", "users", "uploaded_photos"};

using db_detail::kFakeUser;

}  // namespace

void DbHelper::bringSchemaUpToDate() {
  if (getVersion() >= kSchemaVersion) return;  // current or newer: used as it is
  sqlite3pp::transaction tx(m_db, /*immediate=*/true);
  // Another connection may have finished the work while this one waited for
  // the write lock.
  int version = getVersion();
  if (version == 0) {
    createTables();
  } else if (version < kSchemaVersion) {
    upgrade(version);
  }
  tx.commit();
}

void DbHelper::createTables() {
  // A table that already exists is kept as it is; any other failure aborts
  // the whole set-up (the caller's transaction rolls back).
  createMissingTables();
  addThumbnailColumn();
  addPhotoVersionColumn();
  addSerialColumn();
  setCurrentVersion();
}

void DbHelper::createMissingTables() {
  for (const TableDefinition& table : kTables) {
    if (!tableExists(table.name)) m_db.execute(table.create);
  }
}

void DbHelper::setCurrentVersion() {
  m_db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
}

void DbHelper::dropTable(const char* table) { m_db.execute(std::string("DROP TABLE IF EXISTS ") + table); }

void DbHelper::dropTables() {
  for (const char* table : kDropOrder) dropTable(table);
  m_db.execute("PRAGMA user_version = 0");
}

void DbHelper::upgrade(int version) {
  if (version >= kSchemaVersion) return;
  if (version < 15) {
    HALVIO_LOG("Database schema " << version << " is too old to keep: starting empty");
    dropTables();
    createTables();
    return;
  }
  if (version == 15) migratePhotosToUsers();
  if (version <= 17) addBackupColumns();
  addSsoUserColumn();
  // The current version has every table, whatever the old file lacked.
  createMissingTables();
  addThumbnailColumn();
  addPhotoVersionColumn();
  addSerialColumn();
  setCurrentVersion();
}

// Version 15 kept one photos table (name, date, size, uploaded) and no users.
// Photos marked as uploaded move to the new photos table, owned by a
// placeholder user that takes the names of the next sign-in on this object.
// A file where this move was cut short (old_photos still there) is finished.
void DbHelper::migratePhotosToUsers() {
  const bool photosIsOld = tableExists("photos") && columnExists("photos", "uploaded");
  if (photosIsOld && tableExists("old_photos")) {
    // Both hold old rows: gather them in old_photos.
    m_db.execute(
        "INSERT INTO old_photos (name, date, size, uploaded) SELECT name, date, size, uploaded FROM photos");
    dropTable("photos");
  } else if (photosIsOld) {
    m_db.execute("ALTER TABLE photos RENAME TO old_photos");
  }
  createMissingTables();
  if (tableExists("old_photos")) {
    m_db.execute(
        "INSERT OR IGNORE INTO photos (name, date, size) SELECT name, date, size FROM old_photos WHERE uploaded = 1");
    dropTable("old_photos");
  }
  {
    sqlite3pp::statement insert(m_db, "INSERT OR IGNORE INTO users (name, active) VALUES (:name, 1)");
    insert.bind(":name", std::string(kFakeUser));
    insert.execute();
  }
  const int id = getActiveUser();
  if (id != -1) {
    sqlite3pp::statement link(m_db,
                              "INSERT INTO uploaded_photos (photo_id, user_id) SELECT _ID, :userId FROM photos "
                              "WHERE _ID NOT IN (SELECT photo_id FROM uploaded_photos WHERE user_id = :userId)");
    link.bind(":userId", id);
    link.execute();
  }
  m_fakeUserPending = true;
}

void DbHelper::addBackupColumns() {
  if (!tableExists("users")) return;  // made whole by createMissingTables
  if (!columnExists("users", "backup_url")) m_db.execute("ALTER TABLE users ADD COLUMN backup_url TEXT");
  if (!columnExists("users", "use_cell")) m_db.execute("ALTER TABLE users ADD COLUMN use_cell BOOLEAN");
}

void DbHelper::addSsoUserColumn() {
  if (!tableExists("users")) return;
  if (!columnExists("users", "sso_user")) m_db.execute("ALTER TABLE users ADD COLUMN sso_user TEXT");
}

// Version 20: a listing's file keeps the cache key of its media-server
// thumbnail, for the offline view. Rows stored before have none until their
// folder is listed again.
void DbHelper::addThumbnailColumn() {
  if (!columnExists("files", "thumbnail")) m_db.execute("ALTER TABLE files ADD COLUMN thumbnail TEXT");
}

// Version 21: a photo's row keeps the write time of the version the backup
// sent (nanoseconds since 1970, UTC) beside its size, so that a photo whose
// file changed since its record can be told from the one that was sent.
// Rows stored before have none (NULL) and a size of 0.
void DbHelper::addPhotoVersionColumn() {
  if (!columnExists("photos", "write_ns")) m_db.execute("ALTER TABLE photos ADD COLUMN write_ns INTEGER");
}

// Version 22: a device keeps the serial number its last device list gave,
// against which a later start checks the device at its last LAN address
// without asking the cloud service. Rows stored before have none until the
// next device list.
void DbHelper::addSerialColumn() {
  if (!columnExists("devices", "serial")) m_db.execute("ALTER TABLE devices ADD COLUMN serial TEXT");
}
