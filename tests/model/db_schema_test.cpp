// "halvio.db": where it lives, how it is created, its exact schema.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/file_set.h"

namespace fs = boost::filesystem;

namespace {

// Pins down the life of halvio.db: its folder and permissions, the exact text of its tables, its
// cascading deletes, and what opening does with a file that is read-only, damaged, blocked from
// set-up or still in the caches folder. The fixture points HALVIO_HOME at a fresh temporary
// folder, which a DbHelper made without a path uses; tests that pass a folder find the file
// directly in it. Raw sqlite3pp connections prepare or inspect files without DbHelper's own set-up
// running. The list below is compared as text and in creation order, so even the space in "size
// INTEGER , write_ns" counts.
const std::vector<std::pair<std::string, std::string>> kExpectedTables = {
    {"devices",
     "CREATE TABLE devices (device_id TEXT PRIMARY KEY, alias TEXT, access_time TEXT, model TEXT, ip TEXT, serial "
     "TEXT)"},
    {"shares",
     "CREATE TABLE shares (_ID INTEGER PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE "
     "CASCADE, name TEXT NOT NULL, comment TEXT, user TEXT, access_time TEXT, password TEXT)"},
    {"files",
     "CREATE TABLE files (_ID INTEGER PRIMARY KEY, share_id INTEGER NOT NULL REFERENCES shares(_ID) ON DELETE "
     "CASCADE, name TEXT NOT NULL, attrs INTEGER, size INTEGER, create_tm TEXT, access_tm TEXT, write_tm TEXT, "
     "access_time TEXT, parent_id INTEGER REFERENCES files(_ID) ON DELETE CASCADE, thumbnail TEXT)"},
    {"photos",
     "CREATE TABLE photos (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, date TEXT, size INTEGER , write_ns INTEGER)"},
    {"users",
     "CREATE TABLE users (_ID INTEGER PRIMARY KEY, name TEXT UNIQUE, sso_user TEXT UNIQUE, backup_url TEXT, "
     "use_cell BOOLEAN, active BOOLEAN )"},
    {"uploaded_photos",
     "CREATE TABLE uploaded_photos (photo_id INTEGER REFERENCES photos (_ID) ON DELETE CASCADE, user_id INTEGER "
     "REFERENCES users (_ID) ON DELETE CASCADE)"},
};

class DbSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / fs::unique_path("h3-schema-%%%%-%%%%");
    fs::create_directories(home_);
    ::setenv("HALVIO_HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  static int version(DbHelper& db) {
    sqlite3pp::query q(db.connection(), "PRAGMA user_version");
    EXPECT_TRUE(q.next());
    return q.current().get<int>(0);
  }
  static long long scalar(DbHelper& db, const std::string& sql) {
    sqlite3pp::query q(db.connection(), sql);
    EXPECT_TRUE(q.next()) << sql;
    return q.current().get<long long>(0);
  }
  static unsigned mode(const fs::path& p) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so a
    // comparison with 0600 also fails on a stray special bit.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path home_;
};

TEST_F(DbSchema, NewFileHasTheCurrentVersionAndTheExactTables) {
  DbHelper db(home_.c_str());
  EXPECT_EQ(version(db), DbHelper::kSchemaVersion);
  // Row order in sqlite_master follows creation, which the vector comparison needs. The type
  // filter leaves out the indexes SQLite makes by itself for UNIQUE and text primary keys.
  sqlite3pp::query q(db.connection(), "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> tables;
  for (sqlite3pp::query::row r : q) tables.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
  EXPECT_EQ(tables, kExpectedTables);
  // SQLite keeps this setting per connection, not in the file. Without it the REFERENCES clauses
  // are parsed but no delete cascades.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
}

TEST_F(DbSchema, DefaultLocationIsDocumentsWithPrivateModes) {
  { DbHelper db; }
  const fs::path documents = home_ / "documents";
  ASSERT_TRUE(fs::exists(documents / "halvio.db"));
  EXPECT_EQ(mode(documents / "halvio.db"), 0600u);
  EXPECT_EQ(mode(documents), 0700u);
}

TEST_F(DbSchema, ReopeningKeepsRowsAndVersion) {
  {
    DbHelper db(home_.c_str());
    db.connection().execute("INSERT INTO devices (device_id, alias) VALUES ('d1', 'One')");
  }
  DbHelper db(home_.c_str());
  EXPECT_EQ(version(db), DbHelper::kSchemaVersion);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM devices"), 1);
}

TEST_F(DbSchema, CascadesRemoveSharesFilesAndSubtrees) {
  DbHelper db(home_.c_str());
  auto& c = db.connection();
  c.execute("INSERT INTO devices (device_id) VALUES ('d1')");
  c.execute("INSERT INTO shares (_ID, device_id, name) VALUES (1, 'd1', 'S')");
  // The tree is 10 > 11 > 12, with 13 beside 10 at the top.
  c.execute("INSERT INTO files (_ID, share_id, name, parent_id) VALUES (10, 1, 'top', NULL)");
  c.execute("INSERT INTO files (_ID, share_id, name, parent_id) VALUES (11, 1, 'inner', 10)");
  c.execute("INSERT INTO files (_ID, share_id, name, parent_id) VALUES (12, 1, 'deep', 11)");
  c.execute("INSERT INTO files (_ID, share_id, name, parent_id) VALUES (13, 1, 'other', NULL)");
  // Deleting 10 takes 11 through parent_id and then 12 through 11, which leaves 13 alone: a count
  // of 1.
  c.execute("DELETE FROM files WHERE _ID = 10");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);
  // Here the cascade crosses tables: the device takes share 1, and the share takes file 13.
  c.execute("DELETE FROM devices WHERE device_id = 'd1'");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM shares"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 0);
}

TEST_F(DbSchema, FailedCreationLeavesNoHalfBuiltFile) {
  // Something named like one of the tables blocks its creation: the set-up
  // fails as a whole, the file stays at version 0 without any of the tables.
  {
    // The view makes this a valid database whose user_version is still 0. uploaded_photos comes
    // last in kExpectedTables, so the other tables are created before the failure, and finding
    // none of them afterwards shows the set-up was undone.
    sqlite3pp::database raw((home_ / "halvio.db").string());
    raw.execute("CREATE VIEW uploaded_photos AS SELECT 1 AS photo_id");
  }
  EXPECT_THROW(DbHelper db(home_.c_str()), sqlite3pp::database_error);
  // A raw connection looks at the file because another DbHelper would start the set-up again and
  // throw.
  sqlite3pp::database raw((home_ / "halvio.db").string());
  sqlite3pp::query v(raw, "PRAGMA user_version");
  ASSERT_TRUE(v.next());
  EXPECT_EQ(v.current().get<int>(0), 0);
  sqlite3pp::query t(raw, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(t.next());
  EXPECT_EQ(t.current().get<int>(0), 0);
}

TEST_F(DbSchema, UnopenableFileThrows) {
  // SQLite creates a missing file but not the folders above it.
  EXPECT_THROW(DbHelper db((home_ / "missing" / "folder").c_str()), sqlite3pp::database_error);
}

// Reads in binary so that the bytes can be compared exactly; a file that cannot be opened gives an
// empty string.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Overwrites size bytes at offset of the file with a pattern.
void scribble(const fs::path& path, std::size_t offset, std::size_t size) {
  // Opening for both reading and writing keeps the existing content and length; writing alone
  // would truncate the file. The file must already exist.
  std::fstream f(path.string(), std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>(0xA5 ^ (i * 7)));
}

// The files beside the database that keep a damaged one, by name.
std::vector<fs::path> keptAside(const fs::path& dir) {
  std::vector<fs::path> kept;
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    if (it->path().filename().string().rfind("halvio.db.damaged-", 0) == 0) kept.push_back(it->path());
  }
  // Directory iteration has no defined order.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A damaged file would fail every run for ever: it is kept aside under a
// name with the time and a fresh database takes its place, whether the
// damage shows as the file is opened or later, in a table's page (then the
// next opening replaces it).
TEST_F(DbSchema, DamagedFileIsKeptAsideAndAFreshOneMade) {
  const fs::path dir = home_ / "damaged";
  const fs::path file = dir / "halvio.db";
  // The first two cases hit page 1: bytes 0 to 99 are SQLite's file header and the schema table's
  // page content starts at byte 100. The third leaves page 1 intact, so opening succeeds and the
  // damage shows when the table is read. The functions refer to file by reference and run after it
  // has been rebuilt for their case.
  const struct {
    const char* what;
    std::function<void()> damage;  // applied to a stored catalogue of 3000 entries
    bool seenAtOpen;
  } cases[] = {
      {"not a database (its header overwritten)", [&] { scribble(file, 0, 100); }, true},
      {"a malformed schema page", [&] { scribble(file, 100, 3900); }, true},
      {"a malformed page of the files table",
       [&] {
         long long root = 0;
         long long pageSize = 0;
         {
           // This connection is closed at the end of the block, before the page is overwritten
           // behind its back.
           sqlite3pp::database raw(file.string());
           sqlite3pp::query q(raw, "SELECT rootpage FROM sqlite_master WHERE name = 'files'");
           EXPECT_TRUE(q.next());
           root = q.current().get<long long>(0);
           sqlite3pp::query p(raw, "PRAGMA page_size");
           EXPECT_TRUE(p.next());
           pageSize = p.current().get<long long>(0);
         }
         // SQLite numbers pages from 1, so page r starts at (r - 1) * pageSize; root page 5 with
         // pages of 4096 bytes would start at 16384.
         scribble(file, static_cast<std::size_t>((root - 1) * pageSize), static_cast<std::size_t>(pageSize));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from an empty folder means a file kept aside by the previous case cannot be counted
    // in this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      // The block closes the connection before the damage is done, so no open connection can write
      // good pages over it.
      DbHelper db(dir.c_str());
      db.connection().execute(
          "INSERT INTO devices (device_id, alias) VALUES ('d1', 'One');"
          "INSERT INTO shares (_ID, device_id, name) VALUES (1, 'd1', 'S');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO files (share_id, name, attrs, size) SELECT 1, 'file-' || i, 0, i FROM n;");
    }
    c.damage();
    // Taken after the damage, to show later that the kept file is the damaged one byte for byte.
    const std::string damaged = fileBytes(file);
    if (!c.seenAtOpen) {
      // This object meets the bad page but must leave the file where it is, since it still has it
      // open. It has to be destroyed before the next opening, which does the replacing.
      DbHelper db(dir.c_str());
      FileSet files;
      try {
        db.getFiles(nullptr, 1, 0, files);
        ADD_FAILURE() << "the damaged page was read without an error";
      } catch (const sqlite3pp::database_error& e) {
        // "malformed" is part of SQLite's own message for a corrupt database.
        EXPECT_NE(std::string(e.what()).find("malformed"), std::string::npos) << e.what();
      }
      EXPECT_TRUE(keptAside(dir).empty()) << "moved aside while a connection used it";
    }
    std::unique_ptr<DbHelper> db;
    ASSERT_NO_THROW(db.reset(new DbHelper(dir.c_str())));
    EXPECT_EQ(version(*db), DbHelper::kSchemaVersion);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 6);
    EXPECT_EQ(mode(file), 0600u);
    const std::vector<fs::path> kept = keptAside(dir);
    ASSERT_EQ(kept.size(), 1u);
    // "halvio.db.damaged-" and the time as the database writes times.
    EXPECT_EQ(kept[0].filename().string().size(), std::string("halvio.db.damaged-20240102T030405").size());
    EXPECT_EQ(fileBytes(kept[0]), damaged);
    // The fresh file works, and the next opening keeps it.
    db->saveDevices({});
    // The new object is built before reset destroys the old one, so for a moment two connections
    // have the fresh file open. The count stays 1 because a sound file is not set aside.
    db.reset(new DbHelper(dir.c_str()));
    EXPECT_EQ(keptAside(dir).size(), 1u);
  }
}

TEST_F(DbSchema, FileInCachesMovesToDocuments) {
  const fs::path caches = home_ / "caches";
  fs::create_directories(caches);
  {
    sqlite3pp::database old((caches / "halvio.db").string());
    old.execute("CREATE TABLE devices (device_id TEXT PRIMARY KEY, alias TEXT, access_time TEXT, model TEXT, ip TEXT)");
    old.execute("INSERT INTO devices (device_id) VALUES ('moved')");
    // The moved file is also an old one with a single table, so opening has to bring it up to date
    // after the move. The row checked below shows that its content came along and was not replaced
    // by a new file.
    old.execute("PRAGMA user_version = 19");
  }
  DbHelper db;
  // The file must be moved, not copied: one left here would meet the two-places rule at the next
  // start.
  EXPECT_FALSE(fs::exists(caches / "halvio.db"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM devices WHERE device_id = 'moved'"), 1);
}

TEST_F(DbSchema, FileInBothPlacesUsesDocumentsAndLeavesCaches) {
  const fs::path caches = home_ / "caches";
  fs::create_directories(caches);
  { DbHelper first; }
  {
    sqlite3pp::database old((caches / "halvio.db").string());
    // The marker table tells the two files apart: finding it through db would mean the caches file
    // had been opened or moved over the other.
    old.execute("CREATE TABLE marker (x)");
  }
  const auto before = fs::file_size(caches / "halvio.db");
  DbHelper db;
  EXPECT_TRUE(fs::exists(caches / "halvio.db"));
  EXPECT_EQ(fs::file_size(caches / "halvio.db"), before);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'marker'"), 0);
}

TEST_F(DbSchema, ReadOnlyFileBecomesWritableForTheOwnerOnly) {
  const fs::path documents = home_ / "documents";
  { DbHelper first; }
  ASSERT_EQ(::chmod((documents / "halvio.db").c_str(), 0444), 0);
  // The call does more than return a path: the mode checked next has changed from 0444 to 0600
  // before another DbHelper exists.
  EXPECT_EQ(databaseDirectory(), documents.string());
  EXPECT_EQ(mode(documents / "halvio.db"), 0600u);
  DbHelper db;
  // A write, because opening and reading would also work on a read-only file.
  db.setActiveUser("a", "");
  EXPECT_TRUE(db.hasActiveUser());
}

}  // namespace
