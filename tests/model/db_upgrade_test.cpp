// Opening files of older (and newer) schema versions, each built here from SQL
// text.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_set.h"

namespace fs = boost::filesystem;

namespace {

// Builds database files of earlier and later schema versions from SQL text, opens them with
// DbHelper and checks which rows survive, which columns appear and what version is recorded.
// makeFile writes a file through a raw connection and stamps its user_version; constructing a
// DbHelper on the same folder then runs the upgrade, so that constructor is the step under test.
// The SQL texts are joined to form a version: this one holds the device, share and file tables
// with one row in each, and the next two add photos and users. Several tests also compare an
// upgraded table's text with that of a new file.
const char kCatalogue[] =
    "CREATE TABLE devices (device_id TEXT PRIMARY KEY, alias TEXT, access_time TEXT, model TEXT, ip TEXT);"
    "CREATE TABLE shares (_ID INTEGER PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE "
    "CASCADE, name TEXT NOT NULL, comment TEXT, user TEXT, access_time TEXT, password TEXT);"
    "CREATE TABLE files (_ID INTEGER PRIMARY KEY, share_id INTEGER NOT NULL REFERENCES shares(_ID) ON DELETE "
    "CASCADE, name TEXT NOT NULL, attrs INTEGER, size INTEGER, create_tm TEXT, access_tm TEXT, write_tm TEXT, "
    "access_time TEXT, parent_id INTEGER REFERENCES files(_ID) ON DELETE CASCADE);"
    "INSERT INTO devices (device_id, alias) VALUES ('d1', 'One');"
    "INSERT INTO shares (_ID, device_id, name) VALUES (1, 'd1', 'S');"
    "INSERT INTO files (_ID, share_id, name) VALUES (5, 1, 'f');";

// In this version a flag in the row itself marks an uploaded photo. IMG_2.JPG has it at 0 and is
// the one the upgrade must leave behind.
const char kVersion15Photos[] =
    "CREATE TABLE photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER, uploaded BOOLEAN);"
    "INSERT INTO photos (name, date, size, uploaded) VALUES ('IMG_1.JPG', '20140102T030405', 111, 1);"
    "INSERT INTO photos (name, date, size, uploaded) VALUES ('IMG_2.JPG', '20140102T030406', 222, 0);"
    "INSERT INTO photos (name, date, size, uploaded) VALUES ('IMG_3.JPG', '20140102T030407', 333, 1);";

// From here on uploads are links between a photo and a user. Both tables are empty before their
// insert, so the automatic ids are 1 and the pair (1, 1) links P.JPG to acct.
const char kVersion16Users[] =
    "CREATE TABLE photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER );"
    "CREATE TABLE users (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, active BOOLEAN );"
    "CREATE TABLE uploaded_photos (photo_id INTEGER REFERENCES photos (_ID) ON DELETE CASCADE, user_id INTEGER "
    "REFERENCES users (_ID) ON DELETE CASCADE);"
    "INSERT INTO users (name, active) VALUES ('acct', 1);"
    "INSERT INTO photos (name, date, size) VALUES ('P.JPG', '20150101T000000', 0);"
    "INSERT INTO uploaded_photos VALUES (1, 1);";

class DbUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("h3-upgrade-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Expects no file with these tables yet, as the CREATE statements would fail on one. The
  // connection closes on return, so the DbHelper opened next finds a finished file.
  void makeFile(int version, const std::string& sql) {
    sqlite3pp::database raw((dir_ / "halvio.db").string());
    raw.execute(sql);
    raw.execute("PRAGMA user_version = " + std::to_string(version));
  }
  static long long scalar(DbHelper& db, const std::string& sql) {
    sqlite3pp::query q(db.connection(), sql);
    EXPECT_TRUE(q.next()) << sql;
    return q.current().get<long long>(0);
  }
  static std::vector<std::string> columns(DbHelper& db, const std::string& table) {
    sqlite3pp::query q(db.connection(), "SELECT name FROM pragma_table_info('" + table + "')");
    std::vector<std::string> names;
    for (sqlite3pp::query::row r : q) names.push_back(r.get<std::string>(0));
    return names;
  }
  // The CREATE text of table in the database of folder (made when missing:
  // a new file's text).
  static std::string tableText(const fs::path& folder, const std::string& table) {
    fs::create_directories(folder);
    // Opening upgrades an older file first, so the text returned is the one after the upgrade.
    DbHelper db(folder.c_str());
    sqlite3pp::query q(db.connection(), "SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
    EXPECT_TRUE(q.next()) << table;
    return q.current().get<std::string>(0);
  }
  static std::vector<std::string> tables(DbHelper& db) {
    sqlite3pp::query q(db.connection(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    for (sqlite3pp::query::row r : q) names.push_back(r.get<std::string>(0));
    return names;
  }

  fs::path dir_;
  // In alphabetical order, to match the ORDER BY in tables().
  const std::vector<std::string> kAllTables{"devices", "files", "photos", "shares", "uploaded_photos", "users"};
};

TEST_F(DbUpgrade, TooOldOrNegativeVersionsStartEmpty) {
  // user_version is a signed number, so a file can carry a negative one; it must be treated like a
  // version too old to convert.
  for (int version : {7, -3}) {
    SCOPED_TRACE(version);
    // makeFile would otherwise run its CREATE statements against the previous round's tables.
    fs::remove(dir_ / "halvio.db");
    makeFile(version, std::string(kCatalogue) + kVersion15Photos +
                          "CREATE TABLE users (_ID INTEGER PRIMARY KEY, name TEXT);"
                          "INSERT INTO users (name) VALUES ('x');"
                          "CREATE TABLE uploaded_photos (photo_id INTEGER, user_id INTEGER);"
                          "INSERT INTO uploaded_photos VALUES (1, 1);");
    DbHelper db(dir_.c_str());
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
    EXPECT_EQ(tables(db), kAllTables);
    for (const std::string& table : kAllTables) EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM " + table), 0) << table;
    // The old users table had just _ID and name, so the full list shows that the table was made
    // anew and not merely emptied.
    EXPECT_EQ(columns(db, "users"),
              (std::vector<std::string>{"_ID", "name", "sso_user", "backup_url", "use_cell", "active"}));
  }
}

TEST_F(DbUpgrade, Version15MovesUploadedPhotosToAPlaceholderUser) {
  makeFile(15, std::string(kCatalogue) + kVersion15Photos);
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  EXPECT_EQ(tables(db), kAllTables);
  sqlite3pp::query photos(db.connection(), "SELECT name, date, size FROM photos ORDER BY name");
  std::vector<std::string> rows;
  for (sqlite3pp::query::row r : photos) {
    rows.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + std::to_string(r.get<int>(2)));
  }
  // The two photos with uploaded = 1 keep their date and size, while IMG_2.JPG is gone.
  EXPECT_EQ(rows, (std::vector<std::string>{"IMG_1.JPG|20140102T030405|111", "IMG_3.JPG|20140102T030407|333"}));
  // Version 15 had no users, so the uploads need an owner until someone signs in. The placeholder
  // is active, which lets the next sign-in find it.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users WHERE name = '##fake_user' AND active = 1"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM uploaded_photos JOIN users ON users._ID = user_id "
                       "WHERE users.name = '##fake_user'"),
            2);
  EXPECT_EQ(columns(db, "users"),
            (std::vector<std::string>{"_ID", "name", "sso_user", "backup_url", "use_cell", "active"}));
  // The catalogue is kept.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);

  // The next sign-in on this object gives the placeholder its names.
  EXPECT_FALSE(db.setActiveUser("a", ""));
  // The starting text shows that both strings are really written, the account name even though it
  // is empty.
  std::string signIn = "unset", account = "unset";
  EXPECT_NE(db.getActiveUser(&signIn, &account), -1);
  EXPECT_EQ(signIn, "a");
  EXPECT_EQ(account, "");
  PhotoRecords uploaded;
  // Passing true limits the result to the active user, so getting both photos shows that the
  // placeholder's links now belong to "a".
  db.getUploadedPhotos(uploaded, true);
  ASSERT_EQ(uploaded.size(), 2u);
  // Relies on the records coming in name order.
  EXPECT_EQ(uploaded.begin()->first, "IMG_1.JPG");
  EXPECT_EQ(uploaded.begin()->second.date, boost::posix_time::from_iso_string("20140102T030405"));
}

TEST_F(DbUpgrade, Version15CutShortIsFinished) {
  // An earlier attempt renamed photos and copied one photo before it stopped.
  makeFile(15, std::string(kCatalogue) +
                   "CREATE TABLE old_photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER, "
                   "uploaded BOOLEAN);"
                   "INSERT INTO old_photos (name, date, size, uploaded) VALUES ('A.JPG', '20140101T000000', 1, 1);"
                   "INSERT INTO old_photos (name, date, size, uploaded) VALUES ('B.JPG', '20140101T000001', 2, 1);"
                   "CREATE TABLE photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER );"
                   "INSERT INTO photos (name, date, size) VALUES ('A.JPG', '20140101T000000', 1);");
  // A.JPG is already in photos, where the name is UNIQUE, so the upgrade must neither fail on it
  // nor add it twice. It has to go on from old_photos and not expect the flag in photos.
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  // kAllTables does not contain old_photos, so a leftover of the earlier attempt would fail here.
  EXPECT_EQ(tables(db), kAllTables);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM photos"), 2);
  // A.JPG had been copied but not linked, so it needs its link now as well as B.JPG: 2 in all.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM uploaded_photos"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users WHERE name = '##fake_user'"), 1);
}

TEST_F(DbUpgrade, Versions16To18GainTheMissingUserColumnsAndKeepRows) {
  struct Case {
    int version;
    std::string users;
  };
  // Versions 16 and 17 start from the same tables here. The file for 18 already has backup_url and
  // use_cell, and SQLite rejects adding a column that exists, so the upgrade has to add just what
  // is lacking.
  const std::vector<Case> cases = {
      {16, kVersion16Users},
      {17, kVersion16Users},
      {18, std::string(kVersion16Users) + "ALTER TABLE users ADD COLUMN backup_url TEXT;"
                                          "ALTER TABLE users ADD COLUMN use_cell BOOLEAN;"
                                          "UPDATE users SET backup_url = 'smb://d1/S/Backup', use_cell = 1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove(dir_ / "halvio.db");
    makeFile(c.version, kCatalogue + c.users);
    DbHelper db(dir_.c_str());
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
    std::vector<std::string> cols = columns(db, "users");
    for (const char* col : {"backup_url", "use_cell", "sso_user"}) {
      EXPECT_EQ(std::count(cols.begin(), cols.end(), col), 1) << col;
    }
    // The old row knows an account name but no sign-in name, so the new column stays NULL until
    // setActiveUser fills it below.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users WHERE name = 'acct' AND active = 1 AND sso_user IS NULL"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM uploaded_photos"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);
    const std::vector<std::string> fileColumns = columns(db, "files");
    EXPECT_EQ(std::count(fileColumns.begin(), fileColumns.end(), "thumbnail"), 1);
    if (c.version == 18) {
      // At this point, before the sign-in below, the getter gives an empty string although the row
      // still holds its address, so the address is checked directly in the table.
      EXPECT_EQ(db.getBackupUrl(nullptr), "");
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users WHERE backup_url = 'smb://d1/S/Backup'"), 1);
    }
    // A row known by its account name only takes the sign-in name.
    EXPECT_FALSE(db.setActiveUser("a", "acct"));
    // The row was found by 'acct' and completed. A second row for "a" would have cut the user off
    // from the existing uploads.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM users WHERE sso_user = 'a' AND active = 1"), 1);
  }
}

TEST_F(DbUpgrade, Version16WithoutUsersTableGetsEveryTable) {
  // The version promises users, photos and uploaded_photos but the file has none of them, so the
  // upgrade must create them and cannot count on altering them.
  makeFile(16, kCatalogue);
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  EXPECT_EQ(tables(db), kAllTables);
}

// Version 19 had no thumbnail column in files: the listings stay, their
// files without a thumbnail until listed again, and the table's text is
// the one a new file has.
TEST_F(DbUpgrade, Version19KeepsItsListingsAndGainsTheThumbnailColumn) {
  makeFile(19,
           std::string(kCatalogue) + kVersion16Users +
               "ALTER TABLE users ADD COLUMN backup_url TEXT; ALTER TABLE users ADD COLUMN use_cell BOOLEAN;"
               "ALTER TABLE users ADD COLUMN sso_user TEXT;"
               "INSERT INTO files (_ID, share_id, name, size, parent_id) VALUES (6, 1, 'g.jpg', 7, 5);");
  // A subfolder keeps the new file used for comparison apart from the old one in dir_, which has
  // not been opened yet.
  const std::string newText = tableText(dir_ / "fresh", "files");
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  EXPECT_EQ(columns(db, "files"),
            (std::vector<std::string>{"_ID", "share_id", "name", "attrs", "size", "create_tm", "access_tm",
                                      "write_tm", "access_time", "parent_id", "thumbnail"}));
  // Opens a second connection while db is still open; the file is up to date by now, so this just
  // reads.
  EXPECT_EQ(tableText(dir_, "files"), newText);
  // The rows f (5) and g.jpg (6), as a column added without a default reads NULL in existing rows.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files WHERE thumbnail IS NULL"), 2);
  FileSet inner;
  // Asks for share 1 below entry 5, where g.jpg is the single child; f itself has no parent and
  // must not appear.
  db.getFiles(nullptr, 1, 5, inner);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ((*inner.begin())->name(), "g.jpg");
  EXPECT_EQ((*inner.begin())->size(), 7);
  // The NULL in the table comes back as an empty key.
  EXPECT_EQ((*inner.begin())->thumbnailKey(), "");
}

// Version 20 had no write time in photos: its records stay (size as it was,
// no write time), read back as before, and the table's text is the one a
// new file has.
TEST_F(DbUpgrade, Version20KeepsItsPhotoRecordsAndGainsTheWriteTimeColumn) {
  makeFile(20, std::string(kCatalogue) + kVersion16Users +
                   "ALTER TABLE users ADD COLUMN backup_url TEXT; ALTER TABLE users ADD COLUMN use_cell BOOLEAN;"
                   "ALTER TABLE users ADD COLUMN sso_user TEXT; ALTER TABLE files ADD COLUMN thumbnail TEXT;"
                   "UPDATE photos SET size = 2600;");
  // Taken from a newly created file, so the expected text follows the schema without being
  // repeated here.
  const std::string newText = tableText(dir_ / "fresh", "photos");
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  EXPECT_EQ(columns(db, "photos"), (std::vector<std::string>{"_ID", "name", "date", "size", "write_ns"}));
  // SQLite's ADD COLUMN inserts before the closing bracket: "size INTEGER )" becomes "size INTEGER
  // , write_ns INTEGER)". A new file has to use that same odd spacing for the two texts to match.
  EXPECT_EQ(tableText(dir_, "photos"), newText);
  PhotoRecords records;
  db.getUploadedPhotos(records, false);
  ASSERT_EQ(records.count("P.JPG"), 1u);
  EXPECT_EQ(records.at("P.JPG").size, 2600u);
  // No write time was stored, and the NULL reads back as 0; callers see 0 for a record from before
  // the upgrade.
  EXPECT_EQ(records.at("P.JPG").modified, 0);
}

// Version 21 kept no serial with a device: its rows stay (address, model and
// all) and gain the column, empty until the next device list; the table's
// text is the one a new file has.
TEST_F(DbUpgrade, Version21KeepsItsDevicesAndGainsTheSerialColumn) {
  makeFile(21,
           std::string(kCatalogue) + kVersion16Users +
               "ALTER TABLE users ADD COLUMN backup_url TEXT; ALTER TABLE users ADD COLUMN use_cell BOOLEAN;"
               "ALTER TABLE users ADD COLUMN sso_user TEXT; ALTER TABLE files ADD COLUMN thumbnail TEXT;"
               "ALTER TABLE photos ADD COLUMN write_ns INTEGER;"
               "UPDATE devices SET model = 'NX200', ip = '192.168.1.20' WHERE device_id = 'd1';");
  const std::string newText = tableText(dir_ / "fresh", "devices");
  DbHelper db(dir_.c_str());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion);
  EXPECT_EQ(columns(db, "devices"),
            (std::vector<std::string>{"device_id", "alias", "access_time", "model", "ip", "serial"}));
  EXPECT_EQ(tableText(dir_, "devices"), newText);
  std::vector<boost::shared_ptr<Device>> devices;
  // Reads through DbHelper as well as through SQL, to show that a row with a NULL serial still
  // loads as a device.
  db.getDevices(devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->lastAddress(), "192.168.1.20");
  EXPECT_EQ(devices[0]->info().model, "NX200");
  EXPECT_EQ(devices[0]->info().serial, "");
  // Files hang on the device through its share, so a devices table rebuilt by deleting its rows
  // would have cascaded down to this one.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);
}

TEST_F(DbUpgrade, NewerVersionIsUsedUnchanged) {
  makeFile(DbHelper::kSchemaVersion + 1,
           std::string(kCatalogue) + "CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept');");
  DbHelper db(dir_.c_str());
  // Lowering the number would make a newer program run its upgrade again on tables that already
  // have it.
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), DbHelper::kSchemaVersion + 1);
  // photos, users and uploaded_photos are missing from the list: opening a newer file adds no
  // tables, even those this version would expect.
  EXPECT_EQ(tables(db), (std::vector<std::string>{"devices", "files", "future", "shares"}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM future"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);
}

TEST_F(DbUpgrade, FailedUpgradeLeavesTheOldFile) {
  // users is a view: the column cannot be added, so nothing of the upgrade
  // stays and the version is still 18.
  makeFile(18, std::string(kCatalogue) +
                   "CREATE TABLE real_users (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, backup_url TEXT, use_cell "
                   "BOOLEAN, active BOOLEAN);"
                   "CREATE VIEW users AS SELECT * FROM real_users;");
  // SQLite can add a column to a table but not to a view, which makes the upgrade fail partway.
  EXPECT_THROW(DbHelper db(dir_.c_str()), sqlite3pp::database_error);
  // A raw connection reads the result, since a second DbHelper would try the upgrade again and
  // throw.
  sqlite3pp::database raw((dir_ / "halvio.db").string());
  sqlite3pp::query v(raw, "PRAGMA user_version");
  ASSERT_TRUE(v.next());
  EXPECT_EQ(v.current().get<int>(0), 18);
  // The old file had no photos table, so a count of 0 shows that none created during the attempt
  // was kept.
  sqlite3pp::query t(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'photos'");
  ASSERT_TRUE(t.next());
  EXPECT_EQ(t.current().get<int>(0), 0);
}

}  // namespace
