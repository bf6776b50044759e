// The offline catalogue: devices, shares and folder listings stored and
// synchronised with fresh lists.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "fakes/process_file_cache.h"
#include "fakes/test_home.h"
#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/share.h"

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using halvio::test::ProcessFileCache;
using halvio::test::TestHome;

namespace {

// saveFiles writes ids and keys into the entries through these pointers, so a test can go on using
// the set it passed in to check the result.
typedef boost::shared_ptr<File> FilePtr;

// The URL of the folder whose listing the tests store (see entry()).
const std::string kFolderUrl = "smb://u@d1/S";

// Each test runs DbHelper against a catalogue of its own and checks the outcome with raw SQL on
// the same connection, so a mistake in DbHelper's reading code can't hide one in its writing code.
// The device d1 exists only in memory at first. A test that needs its row calls saveDevices or
// storeShare() before it saves shares or files.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper is made here and not with the members, so home_ is already constructed when it
    // opens.
    db_.reset(new DbHelper(nullptr));
    // Negative infinity is the in-memory form of "never accessed": saveDevices stores it as NULL
    // and getDevices turns NULL back into it.
    device_ = boost::make_shared<Device>("d1", "One", nullptr, ptime(boost::posix_time::neg_infin));
  }
  // Releases the helper while device_ and home_ still exist. Left to the destructors, device_
  // would go first, being declared last.
  void TearDown() override { db_.reset(); }

  // Gives the first column of the first row. A COUNT query yields a row even when nothing matches,
  // so 0 is a real answer and not a missing one. The SQL text is added to the failure message.
  long long scalar(const std::string& sql) {
    sqlite3pp::query q(db_->connection(), sql);
    EXPECT_TRUE(q.next()) << sql;
    return q.current().get<long long>(0);
  }
  std::string text(const std::string& sql) {
    sqlite3pp::query q(db_->connection(), sql);
    EXPECT_TRUE(q.next()) << sql;
    return q.current().get<std::string>(0);
  }
  // One string may hold several statements separated by semicolons, which run in order, so a
  // parent row can be inserted ahead of its children.
  void exec(const std::string& sql) { db_->connection().execute(sql); }

  // A device that was never accessed. setInfo takes a whole DeviceInfo, so the model is changed in
  // a copy of the current one and the other fields keep their defaults.
  static boost::shared_ptr<Device> device(const std::string& id, const std::string& name, const std::string& model) {
    auto d = boost::make_shared<Device>(id, name, nullptr, ptime(boost::posix_time::neg_infin));
    DeviceInfo info = d->info();
    info.model = model;
    d->setInfo(info);
    return d;
  }
  // A fresh listing entry as a folder listing makes it, with its URL.
  FilePtr entry(int shareId, int parentId, const std::string& name, bool folder, long long size = 0,
                const char* written = "20240102T030405") {
    // The creation and access times are left as File sets them. The owner is passed as a plain
    // pointer to the fixture's device_, which lives as long as the test.
    auto f = boost::make_shared<File>(device_.get(), shareId, parentId, name.c_str(), folder);
    f->setSize(size);
    f->setWritten(boost::posix_time::from_iso_string(written));
    f->setParentUrl(kFolderUrl);
    return f;
  }
  // Stores device d1 with share 'S' and returns the share's id.
  int storeShare() {
    // The device's row must come first, because saveShares refuses a device that has none.
    db_->saveDevices({device_});
    boost::ptr_vector<Share> shares;
    shares.push_back(new Share(device_.get(), 0, "S"));
    db_->saveShares(device_.get(), shares);
    // The share was made with id 0; saveShares writes the id of its row back into the object.
    return shares[0].id();
  }
  // Reads a listing back as name to id, where parentId 0 means the top level of the share. A file
  // and a folder of the same name would fall together here, so tests with such pairs count rows by
  // SQL.
  std::map<std::string, int> ids(int shareId, int parentId) {
    FileSet files;
    db_->getFiles(device_.get(), shareId, parentId, files);
    std::map<std::string, int> out;
    for (const auto& f : files) out[f->name()] = f->id();
    return out;
  }

  // Declared before db_, so it is constructed earlier and destroyed later than the database
  // helper.
  TestHome home_;
  std::unique_ptr<DbHelper> db_;
  boost::shared_ptr<Device> device_;
};

// The stored list goes from B, C to A, B: C must be deleted, A inserted and B updated.
TEST_F(Catalogue, SaveDevicesMakesTheStoredListEqualKeepingRows) {
  db_->saveDevices({device("B", "Bee", "m1"), device("C", "Sea", "m2")});
  // Gives C a share and that share a file, to show that deleting a device takes both levels below
  // it along.
  exec("INSERT INTO shares (_ID, device_id, name) VALUES (3, 'C', 'S');"
       "INSERT INTO files (share_id, name) VALUES (3, 'f');");
  // Compared again after the second save: B must be updated in its row, not deleted and inserted
  // anew.
  const long long rowB = scalar("SELECT rowid FROM devices WHERE device_id = 'B'");
  db_->saveDevices({device("A", "Ay", "m3"), device("B", "Bee 2", "m4")});

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices WHERE device_id = 'C'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices WHERE device_id = 'A' AND access_time IS NULL AND model = 'm3'"), 1);
  EXPECT_EQ(scalar("SELECT rowid FROM devices WHERE device_id = 'B'"), rowB);
  EXPECT_EQ(text("SELECT alias || '|' || model FROM devices WHERE device_id = 'B'"), "Bee 2|m4");
}

TEST_F(Catalogue, GetDevicesReadsEachField) {
  // Three rows for the three states of a stored time: missing, readable and unreadable.
  exec("INSERT INTO devices (device_id, alias, access_time, model) VALUES "
       "('plain', 'Plain', NULL, NULL), ('timed', 'Timed', '20240102T030405', 'NSA'), "
       "('broken', 'Broken', 'not-a-date-time', 'X')");
  std::vector<boost::shared_ptr<Device>> devices;
  db_->getDevices(devices);
  ASSERT_EQ(devices.size(), 3u);
  std::map<std::string, boost::shared_ptr<Device>> byId;
  for (const auto& d : devices) byId[d->id()] = d;
  // NULL becomes negative infinity, while the unreadable text further down becomes
  // not_a_date_time, so the two cases stay distinguishable. A NULL model reads as an empty string.
  EXPECT_TRUE(byId.at("plain")->accessTime().is_neg_infinity());
  EXPECT_EQ(byId.at("plain")->info().lanAddress, "-1");
  EXPECT_EQ(byId.at("plain")->info().model, "");
  EXPECT_EQ(byId.at("plain")->ip(), "");
  EXPECT_EQ(byId.at("timed")->name(), "Timed");
  EXPECT_EQ(byId.at("timed")->accessTime(), boost::posix_time::from_iso_string("20240102T030405"));
  EXPECT_EQ(byId.at("timed")->info().model, "NSA");
  EXPECT_EQ(byId.at("timed")->info().online, 3);
  // A bad time costs only its own field: the row is still returned, with its model.
  EXPECT_TRUE(byId.at("broken")->accessTime().is_not_a_date_time());
  EXPECT_EQ(byId.at("broken")->info().model, "X");
}

// A device keeps the serial its last device list gave, and its last
// connect's address: what a start without the cloud service checks it by and
// where it looks for it. A list without a serial stores none.
TEST_F(Catalogue, ADevicesSerialAndAddressLastAcrossRuns) {
  auto listed = device("A", "Ay", "m1");
  DeviceInfo info = listed->info();
  info.serial = "SN0001";
  listed->setInfo(info);
  // Sets the address without a connect, so that saveDevices has one to store.
  listed->restoreLastAddress("192.168.1.20");
  db_->saveDevices({listed, device("B", "Bee", "m2")});
  EXPECT_EQ(text("SELECT serial || '|' || ip FROM devices WHERE device_id = 'A'"), "SN0001|192.168.1.20");
  EXPECT_EQ(text("SELECT serial FROM devices WHERE device_id = 'B'"), "");

  std::vector<boost::shared_ptr<Device>> devices;
  db_->getDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  // The query's order is not relied on: either of the two devices may come first.
  const auto& a = devices[0]->id() == "A" ? devices[0] : devices[1];
  EXPECT_EQ(a->info().serial, "SN0001");
  EXPECT_EQ(a->info().model, "m1");
  EXPECT_EQ(a->lastAddress(), "192.168.1.20");
  EXPECT_EQ(a->info().online, 3);  // the service's word is not stored

  info.serial = "SN0002";  // the next list's
  // info still holds the values given before the first save, so the device read back gets that
  // whole record again with only the serial changed.
  a->setInfo(info);
  db_->updateDevice(*a);
  EXPECT_EQ(text("SELECT serial FROM devices WHERE device_id = 'A'"), "SN0002");
}

TEST_F(Catalogue, DeviceIdsShapedLikeSqlTouchOnlyTheirOwnRow) {
  // Pasted between double quotes, this id would turn the condition into device_id = "x" OR
  // "1"="1", which is true for every row, and deleting the one device would empty the table.
  const std::string tricky = "x\" OR \"1\"=\"1";
  // "alias" names the column when written as a double-quoted identifier.
  db_->saveDevices({device("d1", "d1", "m"), device("alias", "Other", "m"), device(tricky, "T", "m")});
  // If the id were written as "alias" in double quotes, the condition would compare device_id with
  // the alias column. That matches the row d1, whose alias equals its id, and misses the row
  // meant. This is why d1 is named "d1" and the other device "Other".
  db_->updateDevice(*device("alias", "Renamed", "m2"));
  EXPECT_EQ(text("SELECT alias FROM devices WHERE device_id = 'd1'"), "d1");
  EXPECT_EQ(text("SELECT alias FROM devices WHERE device_id = 'alias'"), "Renamed");
  db_->deleteDevice(tricky);
  // Three devices less the one deleted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 2);
  db_->saveDevices({device("d1", "d1", "m"), device("alias", "Other", "m")});
  auto aliasDevice = device("alias", "Other", "m");
  boost::ptr_vector<Share> shares;
  shares.push_back(new Share(aliasDevice.get(), 0, "S"));
  db_->saveShares(aliasDevice.get(), shares);
  // Saving shares stamps the access time of the device they belong to; the other device's stays
  // NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices WHERE access_time IS NOT NULL"), 1);
}

// A fresh share list knows names and comments, but the user's credentials live in the catalogue.
// For a share already stored, the comment comes from the list, and the id, user and password come
// from the row.
TEST_F(Catalogue, SaveSharesKeepsStoredCredentialsAndIds) {
  db_->saveDevices({device_});
  exec("INSERT INTO shares (_ID, device_id, name, comment, user, password) VALUES "
       "(4, 'd1', 'media', 'old', 'u', 'p'), (5, 'd1', 'gone', '', '', '');"
       "INSERT INTO files (share_id, name) VALUES (5, 'f');");
  boost::ptr_vector<Share> fresh;
  fresh.push_back(new Share(device_.get(), 0, "media"));
  fresh.back().setComment("new comment");
  // Differs from the stored "u" and "p", so the checks below can tell which side won.
  fresh.back().setCredentials("other", "secret");
  fresh.push_back(new Share(device_.get(), 0, "docs"));
  // Taken in whole seconds: with a finer clock, a stamp cut to the second could seem earlier than
  // this moment.
  const ptime before = boost::posix_time::second_clock::local_time();
  db_->saveShares(device_.get(), fresh);

  // The merge also works backwards into the passed objects: id 0 becomes 4, the root entry learns
  // the share's id, and the stored credentials replace the fresh ones.
  EXPECT_EQ(fresh[0].id(), 4);
  EXPECT_EQ(fresh[0].root()->shareId(), 4);
  EXPECT_EQ(fresh[0].user(), "u");
  EXPECT_EQ(fresh[0].password(), "p");
  EXPECT_EQ(text("SELECT comment || '|' || user || '|' || password FROM shares WHERE _ID = 4"), "new comment|u|p");
  EXPECT_NE(fresh[1].id(), 4);
  // The id written into the new share must be that of its own row, not just some id other than 4.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE name = 'docs' AND _ID = " + std::to_string(fresh[1].id())), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE name = 'gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 0);
  EXPECT_GE(device_->accessTime(), before);
  // The object and the row must carry the same stamp, or the device would show another access time
  // after a restart.
  EXPECT_EQ(text("SELECT access_time FROM devices WHERE device_id = 'd1'"),
            boost::posix_time::to_iso_string(device_->accessTime()));

  boost::ptr_vector<Share> stored;
  db_->getShares(device_.get(), stored);
  ASSERT_EQ(stored.size(), 2u);
  // Saving a share list stamps the device, not the shares. A share without a time reads as
  // not_a_date_time, unlike a device, which reads as negative infinity.
  EXPECT_TRUE(stored[0].accessTime().is_not_a_date_time());
}

// An empty list is a valid answer that the device has no shares, so it is synchronised like any
// other and counts as an access.
TEST_F(Catalogue, EmptyShareListDeletesEveryShareAndStillStampsTheDevice) {
  db_->saveDevices({device_});
  exec("INSERT INTO shares (device_id, name) VALUES ('d1', 'a'), ('d1', 'b')");
  boost::ptr_vector<Share> none;
  db_->saveShares(device_.get(), none);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices WHERE access_time IS NOT NULL"), 1);
  EXPECT_FALSE(device_->accessTime().is_special());
}

// Calls insertShare directly while device_ has no row, so the insertion itself has to fail.
TEST_F(Catalogue, ShareOfAnUnstoredDeviceIsRefused) {
  Share share(device_.get(), 0, "S");
  EXPECT_THROW(db_->insertShare(share), sqlite3pp::database_error);
}

// Rows whose parent row is missing (its own save failed, as on a full disk)
// are not tried: the failure names the missing parent, not the foreign key,
// and nothing is written.
TEST_F(Catalogue, ListsWhoseParentIsNotStoredAreRefusedByThatCause) {
  boost::ptr_vector<Share> shares;
  shares.push_back(new Share(device_.get(), 0, "S"));
  try {
    db_->saveShares(device_.get(), shares);
    // Reached only if saveShares returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "the shares of a device without a row were stored";
  } catch (const sqlite3pp::database_error& e) {
    EXPECT_STREQ("the device d1 is not stored", e.what());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares"), 0);

  // From here on the device and one share are stored, so only the parent rows of a listing can be
  // missing.
  const int share = storeShare();
  // For a top-level listing (parentId 0) the parent is the share, and share + 1 has no row. For a
  // folder listing the parent is the folder's own entry, and 4242 is no entry's id, though its
  // share exists.
  const struct {
    int shareId, parentId;
    const char* cause;
  } cases[] = {{share + 1, 0, "the share is not stored"}, {share, 4242, "the folder's own entry is not stored"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    FileSet files{entry(c.shareId, c.parentId, "a.txt", false, 10)};
    try {
      db_->saveFiles(device_.get(), c.shareId, c.parentId, kFolderUrl, files);
      ADD_FAILURE() << "a listing without its parent row was stored";
    } catch (const sqlite3pp::database_error& e) {
      EXPECT_STREQ(c.cause, e.what());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 0);
  }
}

TEST_F(Catalogue, SaveFilesStoresTopLevelAndFolderListingsKeepingIds) {
  const int share = storeShare();
  FileSet top{entry(share, 0, "a.txt", false, 10), entry(share, 0, "x", true)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, top);
  // Parent id 0 is stored as NULL, which is how the top level is told from a folder's content.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE parent_id IS NULL"), 2);
  // A top-level listing stamps the share's access time.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE access_time IS NOT NULL"), 1);
  const std::map<std::string, int> first = ids(share, 0);
  // saveFiles also writes the row ids into the entries it was given.
  for (const auto& f : top) EXPECT_EQ(f->id(), first.at(f->name()));

  // New objects that carry no ids yet; they must be matched to the stored rows and end with the
  // same ids as before.
  FileSet again{entry(share, 0, "a.txt", false, 10), entry(share, 0, "x", true)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, again);
  EXPECT_EQ(ids(share, 0), first);

  const int folder = first.at("x");
  FileSet inner{entry(share, folder, "in.txt", false, 1)};
  db_->saveFiles(device_.get(), share, folder, kFolderUrl, inner);
  // A folder's listing stamps the folder's own row, where a top-level listing stamps the share.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE _ID = " + std::to_string(folder) + " AND access_time IS NOT NULL"),
            1);
  EXPECT_EQ(ids(share, folder).size(), 1u);
  EXPECT_EQ(ids(share, 0).size(), 2u);  // the top level holds only its own rows

  FileSet stored;
  db_->getFiles(device_.get(), share, 0, stored);
  for (const auto& f : stored) {
    if (f->name() == "x") {
      EXPECT_TRUE(f->isFolder());
      // x was listed above and so has an access time; a.txt, a file, has none.
      EXPECT_FALSE(f->accessTime().is_special());
    } else {
      EXPECT_EQ(f->size(), 10);
      EXPECT_EQ(f->written(), boost::posix_time::from_iso_string("20240102T030405"));
      EXPECT_TRUE(f->accessTime().is_not_a_date_time());
    }
  }

  // A folder that vanished takes its subtree along.
  FileSet withoutX{entry(share, 0, "a.txt", false, 10)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, withoutX);
  // Of a.txt, x and in.txt only the first is left: in.txt went with x, although this listing never
  // mentioned it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(Catalogue, ChangedEntriesLoseTheirDownloadedCopy) {
  const int share = storeShare();
  // saveFiles is not handed a cache; it drops copies from the process's one, so this object must
  // exist before the listings are saved.
  ProcessFileCache process;
  FileCache& cache = *process;
  // Microseconds must survive the way into the row and back. If they were lost, same.txt would
  // look changed at the second listing and lose its copy.
  const char* fractional = "20240102T030405.123456";
  FileSet first{entry(share, 0, "same.txt", false, 10, fractional), entry(share, 0, "grows.txt", false, 10),
                entry(share, 0, "touched.txt", false, 10), entry(share, 0, "gone one.txt", false, 10)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, first);
  for (const auto& f : first) cache.store(f->url().c_str(), "0123456789", "0123456789" + 10);
  const std::string other = "smb://u@d1/S/unlisted.txt";  // cached, never listed here
  cache.store(other.c_str(), "0123456789", "0123456789" + 10);

  // One entry for each outcome: unchanged, new size (10 to 12), new write time, and "gone one.txt"
  // left out.
  FileSet second{entry(share, 0, "same.txt", false, 10, fractional), entry(share, 0, "grows.txt", false, 12),
                 entry(share, 0, "touched.txt", false, 10, "20250101T000000")};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, second);
  EXPECT_TRUE(cache.contains("smb://u@d1/S/same.txt"));
  EXPECT_FALSE(cache.contains("smb://u@d1/S/grows.txt"));
  EXPECT_FALSE(cache.contains("smb://u@d1/S/touched.txt"));
  // The cache key is the URL with the name percent-encoded, so the space is %20. Dropping the copy
  // under the raw name would miss it.
  EXPECT_FALSE(cache.contains("smb://u@d1/S/gone%20one.txt")) << "a vanished entry kept its copy";
  // Only copies of stored entries that changed or vanished are dropped; a URL the catalogue has no
  // row for is left alone.
  EXPECT_TRUE(cache.contains(other.c_str()));
  EXPECT_EQ(ids(share, 0).size(), 3u);
  EXPECT_EQ(scalar("SELECT size FROM files WHERE name = 'grows.txt'"), 12);
  EXPECT_EQ(text("SELECT write_tm FROM files WHERE name = 'same.txt'"), fractional);
}

// A listing is written at every online visit of its folder: rows that did
// not change are left as they are, a changed one is updated in place, and
// only a change of size or write time costs the downloaded copy.
TEST_F(Catalogue, OnlyEntriesThatDifferAreWritten) {
  const int share = storeShare();
  ProcessFileCache process;
  FileCache& cache = *process;
  // The triggers log each write to the files table by kind and name. Being temporary, they belong
  // to this connection, which is also the one saveFiles writes through.
  exec(
      "CREATE TEMP TABLE writes (kind TEXT, name TEXT);"
      "CREATE TEMP TRIGGER count_updates AFTER UPDATE ON main.files BEGIN "
      "INSERT INTO writes VALUES ('update', new.name); END;"
      "CREATE TEMP TRIGGER count_inserts AFTER INSERT ON main.files BEGIN "
      "INSERT INTO writes VALUES ('insert', new.name); END;"
      "CREATE TEMP TRIGGER count_deletes AFTER DELETE ON main.files BEGIN "
      "INSERT INTO writes VALUES ('delete', old.name); END;");
  // The entry as listed, and one of its fields changed.
  auto listed = [&](const std::string& name) {
    // The half second matters to the "write time" case, which drops just that and must still count
    // as a change.
    return entry(share, 0, name, false, 10, "20240102T030405.5");
  };
  // updated tells whether the row of f.txt is written, copyKept whether its download stays. The
  // last two cases set a stored time to NULL, which counts as different from any time listed: a
  // NULL access time only rewrites the row, a NULL write time also costs the copy.
  const struct {
    const char* what;
    std::function<void(File&)> change;  // null: listed again as it was
    const char* storedChange;           // SQL run on the stored row first, or null
    bool updated;
    bool copyKept;
  } cases[] = {
      {"unchanged", nullptr, nullptr, false, true},
      {"attributes", [](File& f) { f.setAttributes(0x01); }, nullptr, true, true},
      {"size", [](File& f) { f.setSize(11); }, nullptr, true, false},
      {"creation time", [](File& f) { f.setCreated(boost::posix_time::from_iso_string("20230101T000000")); },
       nullptr, true, true},
      {"access time", [](File& f) { f.setAccessed(boost::posix_time::from_iso_string("20230101T000000")); },
       nullptr, true, true},
      {"write time", [](File& f) { f.setWritten(boost::posix_time::from_iso_string("20240102T030405")); },
       nullptr, true, false},
      {"a stored time never set", nullptr, "UPDATE files SET access_tm = NULL WHERE name = 'f.txt'", true,
       true},
      {"a stored write time never set", nullptr, "UPDATE files SET write_tm = NULL WHERE name = 'f.txt'",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without rows, so the first listing inserts both entries anew.
    exec("DELETE FROM files");
    FileSet first{listed("f.txt"), listed("other.txt")};
    db_->saveFiles(device_.get(), share, 0, kFolderUrl, first);
    const int id = ids(share, 0).at("f.txt");
    // Run before the log is cleared, so that this update is not counted as one made by saveFiles.
    if (c.storedChange) exec(c.storedChange);
    cache.store("smb://u@d1/S/f.txt", "0123456789", "0123456789" + 10);
    exec("DELETE FROM writes");

    FileSet again{listed("f.txt"), listed("other.txt")};
    // The set is ordered so that f.txt comes before other.txt; begin() is the entry to change.
    if (c.change) c.change(**again.begin());
    db_->saveFiles(device_.get(), share, 0, kFolderUrl, again);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM writes WHERE name = 'f.txt'"), c.updated ? 1 : 0);
    // Together with the count above, this shows exactly one write and that it is an update: a
    // delete followed by an insert would log two.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM writes WHERE kind = 'update' AND name = 'f.txt'"),
              c.updated ? 1 : 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM writes WHERE name = 'other.txt'"), 0);
    EXPECT_EQ(cache.contains("smb://u@d1/S/f.txt"), c.copyKept);
    // The row holds what was listed, under its id.
    FileSet stored;
    db_->getFiles(device_.get(), share, 0, stored);
    for (const auto& f : stored) {
      if (f->name() != "f.txt") continue;
      const File& fresh = **again.begin();
      EXPECT_EQ(f->id(), id);
      // The fresh entry, made without an id, must have been given that of the existing row.
      EXPECT_EQ((*again.begin())->id(), id);
      EXPECT_EQ(f->attributes(), fresh.attributes());
      EXPECT_EQ(f->size(), fresh.size());
      EXPECT_EQ(f->created(), fresh.created());
      EXPECT_EQ(f->accessed(), fresh.accessed());
      EXPECT_EQ(f->written(), fresh.written());
    }
    // The cache outlives the case, so a kept copy is removed before the next one.
    cache.remove("smb://u@d1/S/f.txt");
  }
}

// Each stored file keeps the cache key of its thumbnail for the offline
// view: a paired listing writes what its pairing found (none: NULL); one
// that could not pair keeps the stored key, on the row and on the fresh
// entry, while the file's size and write time are the stored ones.
TEST_F(Catalogue, AFileKeepsItsThumbnailKeyUntilAPairingSaysOtherwiseOrTheFileChanges) {
  const int share = storeShare();
  // The key is made from the device id and the thumbnail's address, so the same address on another
  // device can have its own key.
  const std::string stored = FileCache::thumbnailUrl("d1", "http://10.0.0.1:8200/Thumbnails/7.jpg");
  const std::string other = FileCache::thumbnailUrl("d1", "http://10.0.0.1:8200/Thumbnails/8.jpg");
  const struct {
    const char* what;
    bool paired;
    std::string freshKey;
    long long freshSize;
    std::string kept;  // on the row, read back, and on the fresh entry
  } cases[] = {
      {"paired again", true, stored, 10, stored},
      {"paired with another thumbnail", true, other, 10, other},
      {"paired without a thumbnail", true, "", 10, ""},
      {"not paired", false, "", 10, stored},
      {"not paired, the file changed", false, "", 11, ""},
  };
  // With the first key stored, a paired listing wins whatever it brings, even nothing. An unpaired
  // one brings no key and keeps the stored one at size 10, but at size 11 the thumbnail may show
  // old content and the key goes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM files");
    FileSet first{entry(share, 0, "f.jpg", false, 10), entry(share, 0, "g.txt", false, 10)};
    (*first.begin())->setThumbnailKey(stored);
    db_->saveFiles(device_.get(), share, 0, kFolderUrl, first);
    EXPECT_EQ(text("SELECT thumbnail FROM files WHERE name = 'f.jpg'"), stored);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE name = 'g.txt' AND thumbnail IS NULL"), 1);

    FileSet again{entry(share, 0, "f.jpg", false, c.freshSize), entry(share, 0, "g.txt", false, 10)};
    (*again.begin())->setThumbnailKey(c.freshKey);
    db_->saveFiles(device_.get(), share, 0, kFolderUrl, again, c.paired);
    EXPECT_EQ((*again.begin())->thumbnailKey(), c.kept);
    // An empty key is stored as NULL; IFNULL makes it readable text, so that an empty string in
    // the row would fail here.
    EXPECT_EQ(text("SELECT IFNULL(thumbnail, 'NULL') FROM files WHERE name = 'f.jpg'"),
              c.kept.empty() ? "NULL" : c.kept);
    FileSet read;
    db_->getFiles(device_.get(), share, 0, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ((*read.begin())->name(), "f.jpg");
    EXPECT_EQ((*read.begin())->thumbnailKey(), c.kept);
    // g.txt never had a key; its NULL reads as an empty string and it must not pick up its
    // neighbour's.
    EXPECT_EQ((*std::next(read.begin()))->thumbnailKey(), "");
  }
}

// Rows of one kind and name that a damaged or older catalogue holds twice:
// the first stays (it is the one read back), the others go; the entry's
// downloaded copy belongs to the first and stays, also when a vanished
// folder of that name goes (a folder has no copy).
TEST_F(Catalogue, ASecondRowOfOneEntryGoesAndTheCopyStays) {
  // Rows 5 and 9 are the same file twice and row 7 is a folder of that name. The listing has only
  // the file, equal to row 5 in size and write time.
  const int share = storeShare();
  ProcessFileCache process;
  FileCache& cache = *process;
  const std::string s = std::to_string(share);
  exec(
      "INSERT INTO files (_ID, share_id, name, attrs, size, create_tm, access_tm, write_tm) VALUES "
      "(5, " +
      s +
      ", 'twice', 0, 10, '14000101T000000', '14000101T000000', '20240102T030405'),"
      "(9, " +
      s +
      ", 'twice', 0, 10, '14000101T000000', '14000101T000000', '20240102T030405'),"
      "(7, " +
      s + ", 'twice', 16, 0, '14000101T000000', '14000101T000000', '14000101T000000')");
  // All three rows share this one URL, so removing row 9 or 7 must not drop the copy by its URL.
  cache.store("smb://u@d1/S/twice", "0123456789", "0123456789" + 10);
  FileSet listing{entry(share, 0, "twice", false, 10)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, listing);
  EXPECT_EQ(scalar("SELECT group_concat(_ID) FROM files"), 5);
  EXPECT_EQ((*listing.begin())->id(), 5);
  EXPECT_TRUE(cache.contains("smb://u@d1/S/twice"));
}

// Times are written as the date-time library's ISO basic writer writes them
// (the stored form other versions read), whatever writes them.
TEST_F(Catalogue, TimesAreWrittenAsTheLibraryWritesThem) {
  using boost::posix_time::ptime;
  // Covers the ends of the range, whole seconds, fractions and the three special values. A
  // fraction is written with six digits, so .5 becomes .500000; whole seconds get no fraction at
  // all.
  const ptime times[] = {
      ptime(boost::posix_time::min_date_time),
      ptime(boost::posix_time::max_date_time),
      boost::posix_time::from_iso_string("20240102T030405"),
      boost::posix_time::from_iso_string("20240102T030405.000001"),
      boost::posix_time::from_iso_string("20240102T030405.5"),
      boost::posix_time::from_iso_string("19991231T235959.999999"),
      ptime(),
      ptime(boost::posix_time::neg_infin),
      ptime(boost::posix_time::pos_infin),
  };
  for (const ptime& t : times) {
    EXPECT_EQ(halvio::db::timeText(t), boost::posix_time::to_iso_string(t));
  }
}

// A listing is saved entirely or not at all: when one entry fails, the changes already made to
// others must be undone.
TEST_F(Catalogue, FailedInsertRollsTheWholeListingBack) {
  const int share = storeShare();
  FileSet first{entry(share, 0, "a", false, 1), entry(share, 0, "b", false, 2)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, first);
  const std::map<std::string, int> before = ids(share, 0);
  // Clears the stamp left by the first listing, so that one set by the failing listing would show.
  exec("UPDATE shares SET access_time = NULL");

  // "d" names a share that does not exist: its insertion fails after "a" was
  // updated, "b" deleted and "c" inserted.
  FileSet second{entry(share, 0, "a", false, 100), entry(share, 0, "c", false, 3), entry(share + 99, 0, "d", false, 4)};
  EXPECT_THROW(db_->saveFiles(device_.get(), share, 0, kFolderUrl, second), sqlite3pp::database_error);
  // "b" is back under its old id and "c" is gone; the size check that follows shows that the
  // update of "a" from 1 to 100 was undone too.
  EXPECT_EQ(ids(share, 0), before);
  EXPECT_EQ(scalar("SELECT size FROM files WHERE name = 'a'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shares WHERE access_time IS NOT NULL"), 0);
  // The connection is usable afterwards.
  FileSet third{entry(share, 0, "a", false, 5)};
  // A transaction left open by the failure would get in the way of this save. It updates "a" and
  // deletes "b", which leaves one row.
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, third);
  EXPECT_EQ(ids(share, 0).size(), 1u);
}

// Entries are matched by name and kind together, so a file does not take over the row of a folder
// with the same name.
TEST_F(Catalogue, EntryChangingKindIsANewEntry) {
  const int share = storeShare();
  FileSet first{entry(share, 0, "n", true)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, first);
  // saveFiles has written the row's id into the entry; it serves as the parent of the child below.
  const int folderId = first.begin()->get()->id();
  FileSet children{entry(share, folderId, "child", false, 1)};
  db_->saveFiles(device_.get(), share, folderId, kFolderUrl, children);
  // The folder became a file: the folder's row and its subtree go, a file
  // row comes.
  FileSet second{entry(share, 0, "n", false, 5)};
  db_->saveFiles(device_.get(), share, 0, kFolderUrl, second);
  // Neither the folder's row nor its child is left beside the new file row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(scalar("SELECT attrs FROM files WHERE name = 'n'"), 0);
  EXPECT_EQ(scalar("SELECT size FROM files WHERE name = 'n'"), 5);
}

TEST_F(Catalogue, UnreadableTimeSpoilsOnlyItsField) {
  const int share = storeShare();
  // '+infinity' is what the time library writes for positive infinity, so it can occur in a row,
  // but it reads back as not_a_date_time, just like text that is no time.
  exec("INSERT INTO files (share_id, name, attrs, size, create_tm, access_tm, write_tm) VALUES (" +
       std::to_string(share) + ", 'f', 0, 7, '+infinity', '20200101T000000', 'garbage')");
  FileSet files;
  db_->getFiles(device_.get(), share, 0, files);
  ASSERT_EQ(files.size(), 1u);
  const FilePtr& f = *files.begin();
  EXPECT_TRUE(f->created().is_not_a_date_time());
  // The readable time between the two bad ones must still come through, as must the size.
  EXPECT_EQ(f->accessed(), boost::posix_time::from_iso_string("20200101T000000"));
  EXPECT_TRUE(f->written().is_not_a_date_time());
  EXPECT_EQ(f->size(), 7);
}

TEST_F(Catalogue, ChildrenOfAFolderWhateverTheirShare) {
  const int share = storeShare();
  // The child lies in folder 42 but names share 77, while the folder itself belongs to the first
  // share.
  exec("INSERT INTO shares (_ID, device_id, name) VALUES (77, 'd1', 'T');"
       "INSERT INTO files (_ID, share_id, name, attrs) VALUES (42, " + std::to_string(share) + ", 'dir', 16);"
       "INSERT INTO files (share_id, name, parent_id) VALUES (77, 'child', 42);"
       "INSERT INTO files (share_id, name) VALUES (77, 'top of T');");
  // A folder's children are found by parent id alone, so the differing share does not hide the
  // child.
  EXPECT_EQ(ids(share, 42).count("child"), 1u);
  EXPECT_EQ(ids(share, 0).size(), 1u);
  // The top level takes rows of the share that have no parent: "top of T" counts, "child" does
  // not, although it names the same share.
  EXPECT_EQ(ids(77, 0).size(), 1u);
}

}  // namespace
