// Users, backup settings and uploaded photos.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"

namespace fs = boost::filesystem;

namespace {

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("h3-users-%%%%-%%%%");
    fs::create_directories(dir_);
    db_.reset(new DbHelper(dir_.c_str()));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  long long scalar(const std::string& sql) {
    sqlite3pp::query q(db_->connection(), sql);
    EXPECT_TRUE(q.next()) << sql;
    return q.current().get<long long>(0);
  }
  void exec(const std::string& sql) { db_->connection().execute(sql); }
  // A stored device with a share and a listing: the catalogue a user change
  // throws away.
  void addCatalogue() {
    exec("INSERT INTO devices (device_id) VALUES ('d1');"
         "INSERT INTO shares (_ID, device_id, name) VALUES (1, 'd1', 'S');"
         "INSERT INTO files (share_id, name) VALUES (1, 'f');");
  }
  bool catalogueKept() { return scalar("SELECT COUNT(*) FROM files") == 1; }
  std::string activeSignIn() {
    std::string signIn;
    db_->getActiveUser(&signIn);
    return signIn;
  }
  static PhotoRecord photo(const std::string& name, const char* date = "20200102T030405") {
    return PhotoRecord{name, boost::posix_time::from_iso_string(date)};
  }

  fs::path dir_;
  std::unique_ptr<DbHelper> db_;
};

TEST_F(Users, FirstUserIsInsertedAndAKnownUserKeepsItsRow) {
  addCatalogue();
  EXPECT_TRUE(db_->setActiveUser("a", ""));
  EXPECT_FALSE(catalogueKept());
  // An account name not told yet is no name at all: it blocks no other row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE sso_user = 'a' AND name IS NULL AND active = 1"), 1);
  addCatalogue();
  EXPECT_FALSE(db_->setActiveUser("a", "acct"));
  EXPECT_TRUE(catalogueKept());
  // The row learns the account name once the service tells it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE sso_user = 'a' AND name = 'acct'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(Users, SwitchingToAnotherKnownUserDeletesNothing) {
  exec("INSERT INTO users (sso_user, name, active) VALUES ('a', '', 1), ('b', 'acctb', 0)");
  addCatalogue();
  EXPECT_FALSE(db_->setActiveUser("b", "acctb"));
  EXPECT_EQ(activeSignIn(), "b");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE active = 1"), 1);
  EXPECT_TRUE(catalogueKept());
}

// Files written before hold an empty account name where it was not known
// (names are unique): a later account still gets a row of its own, and the
// old row is found again by its sign-in name and learns its account name.
TEST_F(Users, AnEmptyAccountNameFromBeforeBlocksNoOtherAccount) {
  struct Case {
    int aActive;
    const char* newAccount;  // the account name the service told for c
  };
  for (const Case c : {Case{1, ""}, Case{0, ""}, Case{1, "acctc"}, Case{0, "acctc"}}) {
    SCOPED_TRACE(std::to_string(c.aActive) + " " + c.newAccount);
    exec("DELETE FROM users; DELETE FROM devices;");
    exec("INSERT INTO users (sso_user, name, active, backup_url) VALUES ('a', '', " + std::to_string(c.aActive) +
         ", 'smb://d1/S/A')");
    addCatalogue();
    // A new row: the catalogue was someone else's.
    EXPECT_TRUE(db_->setActiveUser("c", c.newAccount));
    EXPECT_EQ(activeSignIn(), "c");
    EXPECT_FALSE(catalogueKept());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(db_->getBackupUrl("c"), "");
    EXPECT_FALSE(db_->setActiveUser("a", "accta"));
    EXPECT_EQ(activeSignIn(), "a");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE sso_user = 'a' AND name = 'accta'"), 1);
    EXPECT_EQ(db_->getBackupUrl("a"), "smb://d1/S/A");
  }
}

TEST_F(Users, NewUserSignInClearsThePreviousUsersCatalogue) {
  EXPECT_TRUE(db_->setActiveUser("a", "accta"));
  addCatalogue();
  EXPECT_TRUE(db_->setActiveUser("b", "acctb"));
  EXPECT_FALSE(catalogueKept());
  EXPECT_EQ(activeSignIn(), "b");
}

TEST_F(Users, RowKnownOnlyByAccountNameTakesTheSignInName) {
  exec("INSERT INTO users (name, active) VALUES ('acct', 0)");
  addCatalogue();
  // An existing row became active: no row was made, nothing is deleted.
  EXPECT_FALSE(db_->setActiveUser("a", "acct"));
  EXPECT_TRUE(catalogueKept());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE name = 'acct' AND sso_user = 'a' AND active = 1"), 1);
}

TEST_F(Users, NamesWithQuotesAreStoredAsTheyAre) {
  const std::string odd = "o'brien\" OR \"1\"=\"1";
  EXPECT_TRUE(db_->setActiveUser(odd, "o'acct"));
  std::string signIn, account;
  EXPECT_NE(db_->getActiveUser(&signIn, &account), -1);
  EXPECT_EQ(signIn, odd);
  EXPECT_EQ(account, "o'acct");
  db_->setBackupUrl("smb://d1/S/it's here", odd.c_str());
  EXPECT_EQ(db_->getBackupUrl(odd.c_str()), "smb://d1/S/it's here");
  db_->setUseCellularData(true, odd.c_str());
  EXPECT_TRUE(db_->getUseCellularData(odd.c_str()));
  db_->addUploadedPhoto(photo("it's.JPG"));
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.count("it's.JPG"), 1u);
  // A value shaped like SQL touches no other row.
  db_->setBackupUrl("x", "' OR '1'='1");
  EXPECT_EQ(db_->getBackupUrl(odd.c_str()), "smb://d1/S/it's here");
}

// A full disk while the active user changes: SQLite rolls the whole
// transaction back, and the caller hears that cause, not a failed COMMIT;
// the previous user stays active.
TEST_F(Users, FullDiskDuringAUserChangeReportsTheFullDisk) {
  ASSERT_TRUE(db_->setActiveUser("a", "acct-a"));
  // No page may be added from now on: the next new row fills the "disk".
  exec("PRAGMA max_page_count = " + std::to_string(scalar("PRAGMA page_count")));
  const std::string longName(8000, 'b');
  try {
    db_->setActiveUser(longName, "acct-b");
    FAIL() << "a user change that could not be stored reported success";
  } catch (const sqlite3pp::database_error& e) {
    EXPECT_STREQ("database or disk is full", e.what());
  }
  EXPECT_EQ(activeSignIn(), "a");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  // The connection is usable again once there is room.
  exec("PRAGMA max_page_count = 1073741823");
  EXPECT_TRUE(db_->setActiveUser(longName, "acct-b"));
  EXPECT_EQ(activeSignIn(), longName);
}

// Two accounts on one database, signing in by turns: each keeps its own
// row, backup folder, cellular flag and uploaded photos, whatever the other
// did in between, and coming back makes no row.
TEST_F(Users, AccountsSigningInByTurnsKeepTheirOwnRowsAndRecords) {
  EXPECT_TRUE(db_->setActiveUser("alice", "alice-p2p"));
  db_->setBackupUrl("smb://d1/S/Alice", "alice");
  db_->setUseCellularData(true, "alice");
  db_->addUploadedPhoto(photo("IMG_01924.jpg"));
  db_->addUploadedPhoto(photo("IMG_01925.jpg"));

  EXPECT_TRUE(db_->setActiveUser("bob", "bob-p2p"));
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  EXPECT_TRUE(map.empty()) << "bob sees alice's records";
  EXPECT_EQ(db_->getBackupUrl("bob"), "");
  EXPECT_FALSE(db_->getUseCellularData("bob"));
  db_->setBackupUrl("smb://d1/S/Bob", "bob");
  db_->addUploadedPhoto(photo("IMG_01924.jpg"));

  EXPECT_FALSE(db_->setActiveUser("alice", "alice-p2p"));
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.count("IMG_01924.jpg"), 1u);
  EXPECT_EQ(map.count("IMG_01925.jpg"), 1u);
  EXPECT_EQ(db_->getBackupUrl("alice"), "smb://d1/S/Alice");
  EXPECT_TRUE(db_->getUseCellularData("alice"));
  EXPECT_EQ(db_->getBackupUrl("bob"), "smb://d1/S/Bob");
  EXPECT_FALSE(db_->getUseCellularData("bob"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_photos u JOIN users r ON u.user_id = r._ID "
                   "WHERE r.sso_user = 'bob'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_photos u JOIN users r ON u.user_id = r._ID "
                   "WHERE r.sso_user = 'alice'"),
            2);
}

// The row is the account's: an account signed in under a new sign-in name
// keeps its row (and so its settings and records); a sign-in name that now
// names another account gives that name up, and the other account's row
// stays with its settings, found again when that account comes back.
TEST_F(Users, TheAccountOwnsItsRowWhateverTheSignInName) {
  EXPECT_TRUE(db_->setActiveUser("alice", "alice-p2p"));
  db_->setBackupUrl("smb://d1/S/Alice", "alice");
  db_->addUploadedPhoto(photo("IMG_1.jpg"));
  const long long aliceRow = scalar("SELECT _ID FROM users WHERE sso_user = 'alice'");

  // The same account, typed another way.
  EXPECT_FALSE(db_->setActiveUser("Alice@example.test", "alice-p2p"));
  EXPECT_EQ(scalar("SELECT _ID FROM users WHERE active = 1"), aliceRow);
  EXPECT_EQ(db_->getBackupUrl("Alice@example.test"), "smb://d1/S/Alice");
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.count("IMG_1.jpg"), 1u);

  // That sign-in name now names another account: a row of its own.
  EXPECT_TRUE(db_->setActiveUser("Alice@example.test", "carol-p2p"));
  EXPECT_NE(scalar("SELECT _ID FROM users WHERE active = 1"), aliceRow);
  EXPECT_EQ(db_->getBackupUrl("Alice@example.test"), "");
  db_->getUploadedPhotos(map, true);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE _ID = " + std::to_string(aliceRow) +
                   " AND sso_user IS NULL AND name = 'alice-p2p' AND backup_url = 'smb://d1/S/Alice'"),
            1);

  // Alice's account comes back under its first name: its row again.
  EXPECT_FALSE(db_->setActiveUser("alice", "alice-p2p"));
  EXPECT_EQ(scalar("SELECT _ID FROM users WHERE active = 1"), aliceRow);
  EXPECT_EQ(db_->getBackupUrl("alice"), "smb://d1/S/Alice");
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.count("IMG_1.jpg"), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(Users, GetActiveUserWithoutActiveRowLeavesTheStrings) {
  exec("INSERT INTO users (sso_user, name, active) VALUES ('a', 'x', 0)");
  std::string signIn = "keep1", account = "keep2";
  EXPECT_EQ(db_->getActiveUser(&signIn, &account), -1);
  EXPECT_EQ(signIn, "keep1");
  EXPECT_EQ(account, "keep2");
  EXPECT_FALSE(db_->hasActiveUser());
  db_->setActiveUser("a", "x");
  EXPECT_TRUE(db_->hasActiveUser());
  db_->clearActiveUser();
  EXPECT_FALSE(db_->hasActiveUser());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(Users, BackupSettings) {
  db_->setActiveUser("a", "");
  db_->setBackupUrl("smb://d1/S/Backup", "a");
  EXPECT_EQ(db_->getBackupUrl("a"), "smb://d1/S/Backup");
  db_->setBackupUrl(nullptr, "a");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE backup_url IS NULL"), 1);
  EXPECT_EQ(db_->getBackupUrl("a"), "");
  db_->setBackupUrl("smb://d1/S/Other", nullptr);  // no user: nothing
  EXPECT_EQ(db_->getBackupUrl("a"), "");
  EXPECT_EQ(db_->getBackupUrl(nullptr), "");
  db_->setBackupUrl("smb://d1/S/Nobody", "nobody");  // no row: nothing stored
  EXPECT_EQ(db_->getBackupUrl("nobody"), "");

  EXPECT_FALSE(db_->getUseCellularData("a"));  // NULL
  db_->setUseCellularData(true, "a");
  EXPECT_TRUE(db_->getUseCellularData("a"));
  db_->setUseCellularData(false, "a");
  EXPECT_FALSE(db_->getUseCellularData("a"));
  EXPECT_FALSE(db_->getUseCellularData("nobody"));
  EXPECT_FALSE(db_->getUseCellularData(nullptr));
}

TEST_F(Users, UploadedPhotos) {
  db_->setActiveUser("a", "");
  db_->addUploadedPhoto(photo("IMG_1.JPG"));
  db_->addUploadedPhoto(photo("IMG_1.JPG"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_photos"), 2);
  EXPECT_EQ(scalar("SELECT size FROM photos"), 0);
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.name, "IMG_1.JPG");
  EXPECT_EQ(map.begin()->second.date, boost::posix_time::from_iso_string("20200102T030405"));

  // Another user's photo shows only in the full list.
  db_->setActiveUser("b", "acctb");
  db_->addUploadedPhoto(photo("IMG_2.JPG"));
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.count("IMG_2.JPG"), 1u);
  db_->getUploadedPhotos(map, false);
  EXPECT_EQ(map.size(), 2u);
}

// The record keeps the size and the write time of the version sent, read
// back with it; a later record of the same photo that knows them (sent
// again, by this or another user) replaces them, one that does not (0)
// leaves them. Many records in a row reuse the statements prepared once and
// leave no transaction open, also after one that failed.
TEST_F(Users, UploadedPhotosKeepTheSizeAndWriteTimeSent) {
  db_->setActiveUser("a", "");
  PhotoRecord sent = photo("IMG_1.JPG");
  sent.size = 24087;
  sent.modified = 1700000000123456789LL;
  db_->addUploadedPhoto(sent);
  EXPECT_EQ(scalar("SELECT size FROM photos"), 24087);
  EXPECT_EQ(scalar("SELECT write_ns FROM photos"), 1700000000123456789LL);
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  ASSERT_EQ(map.count("IMG_1.JPG"), 1u);
  EXPECT_EQ(map.at("IMG_1.JPG").size, 24087u);
  EXPECT_EQ(map.at("IMG_1.JPG").modified, 1700000000123456789LL);

  db_->addUploadedPhoto(photo("IMG_1.JPG"));  // knows neither
  EXPECT_EQ(scalar("SELECT size FROM photos"), 24087);
  db_->setActiveUser("b", "acctb");
  sent.size = 30000;
  sent.modified = 1700000001000000000LL;
  db_->addUploadedPhoto(sent);
  EXPECT_EQ(scalar("SELECT size FROM photos"), 30000);
  EXPECT_EQ(scalar("SELECT write_ns FROM photos"), 1700000001000000000LL);

  for (int i = 0; i < 200; ++i) {
    PhotoRecord more = photo("IMG_" + std::to_string(100 + i) + ".JPG");
    more.size = static_cast<std::uint64_t>(i + 1);
    db_->addUploadedPhoto(more);
  }
  db_->clearActiveUser();
  EXPECT_THROW(db_->addUploadedPhoto(photo("IMG_999.JPG")), sqlite3pp::database_error);
  db_->setActiveUser("b", "acctb");
  db_->addUploadedPhoto(photo("IMG_998.JPG"));
  db_->getUploadedPhotos(map, true);
  EXPECT_EQ(map.size(), 202u);
  EXPECT_EQ(map.at("IMG_299.JPG").size, 200u);
  EXPECT_EQ(map.at("IMG_299.JPG").modified, 0);
  EXPECT_EQ(map.count("IMG_999.JPG"), 0u);
  EXPECT_TRUE(sqlite3_get_autocommit(db_->connection().handle())) << "a transaction was left open";
}

// Several photos in one commit: all stored, each with its size and write
// time; one that cannot be stored (no active user) leaves none of them.
TEST_F(Users, SeveralUploadedPhotosAreRecordedInOneCommitAllOrNothing) {
  db_->setActiveUser("a", "");
  std::vector<PhotoRecord> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(photo("IMG_" + std::to_string(i) + ".JPG"));
    records.back().size = static_cast<std::uint64_t>(1000 + i);
    records.back().modified = 1700000000000000000LL + i;
  }
  db_->addUploadedPhotos(records);
  PhotoRecords map;
  db_->getUploadedPhotos(map, true);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("IMG_2.JPG").size, 1002u);
  EXPECT_EQ(map.at("IMG_2.JPG").modified, 1700000000000000002LL);

  db_->clearActiveUser();
  std::vector<PhotoRecord> refused = {photo("IMG_7.JPG"), photo("IMG_8.JPG")};
  EXPECT_THROW(db_->addUploadedPhotos(refused), sqlite3pp::database_error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE name IN ('IMG_7.JPG', 'IMG_8.JPG')"), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(db_->connection().handle())) << "a transaction was left open";
  db_->addUploadedPhotos({});
}

TEST_F(Users, PhotoRowsWithoutNameOrReadableDateAreSkipped) {
  exec("INSERT INTO photos (name, date, size) VALUES (NULL, '20200101T000000', 1), ('nodate', NULL, 1), "
       "('bad', 'not-a-date-time', 1), ('good', '20200101T000001', 1)");
  PhotoRecords map;
  db_->getUploadedPhotos(map, false);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "good");
}

TEST_F(Users, UploadWithoutActiveUserIsRefusedAndStoresNothing) {
  EXPECT_THROW(db_->addUploadedPhoto(photo("IMG_1.JPG")), sqlite3pp::database_error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploaded_photos"), 0);
}

}  // namespace
