// Folder listings of a signed-in device against its real smbd (NT1), reached
// through the device connection: the online listing (order, hidden entries,
// storing, stamping, stable ids), the offline listing from the database, and
// the failures that reach the callers.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "device_connect_bed.h"
#include "fakes/process_file_cache.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/model.h"
#include "model/share.h"
#include "model/tasks_queue.h"
#include "peers/smbd_server.h"
#include "smb/smb_error.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;
using FilePtr = boost::shared_ptr<File>;
namespace fs = boost::filesystem;

// A file of `size` bytes.
void writeFileOfSize(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// What one requestChildren call delivered.
class Listing {
 public:
  File::FilesCallback onFiles() {
    return [this](bool isOnline, FileSet& children, std::exception* failure) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++filesCalls;
      online = isOnline;
      files.assign(children.begin(), children.end());
      if (failure) error = failure->what();
      m_done.notify_all();
    };
  }
  File::ErrorCallback onError() {
    return [this](const com_tobrant::SMBError& e) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++errorCalls;
      code = e.code();
      m_done.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_done.wait_for(lock, std::chrono::seconds(20), [this] { return filesCalls + errorCalls > 0; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f->name());
    return out;
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const auto& f : files) out.push_back(f->id());
    return out;
  }
  FilePtr named(const std::string& name) const {
    for (const auto& f : files) {
      if (f->name() == name) return f;
    }
    return FilePtr();
  }

  int filesCalls = 0;
  int errorCalls = 0;
  bool online = false;
  std::vector<FilePtr> files;
  std::string error;
  std::int64_t code = 0;

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
};

// Lists folder and waits for the answer.
void list(const FilePtr& folder, bool online, Listing& listing) {
  folder->requestChildren(online, listing.onFiles(), listing.onError());
  ASSERT_TRUE(listing.wait()) << "no answer for " << folder->url();
}

class FileListingSmbdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options = Bed::smbdOptions(SmbdShare{"data", {}, false, {}});
    options.extraShares = {SmbdShare{"locked", {}, false, {"valid users = nobody"}}};
    m_smbd.reset(new SmbdServer(options));
    const std::string dir = m_smbd->sharePath();
    fs::create_directories(dir + "/zdir/deeper");
    fs::create_directories(dir + "/Adir");
    writeFileOfSize(dir + "/b.txt", 3);
    writeFileOfSize(dir + "/a.jpg", 2048);
    writeFileOfSize(dir + "/.hidden", 5);  // smbd marks dot files hidden
    writeFileOfSize(dir + "/zdir/inner.txt", 11);
    m_smbd->start();
  }

  // The root of a share of the signed-in device, which the share request
  // connected.
  FilePtr shareRoot(const std::string& name) {
    Model* model = m_bed.signIn();
    if (!m_device) m_device = model->findDevice(Bed::kDeviceId);
    if (!m_device) return FilePtr();
    if (!m_device->lockShare(name).second) {
      { LockedShares refresh = m_device->shares(true); }
      waitUntil([&] { return m_device->lockShare(name).second != nullptr && !m_device->isRefreshing(); });
    }
    LockedShare share = m_device->lockShare(name);
    return share.second ? share->root() : FilePtr();
  }

  std::unique_ptr<SmbdServer> m_smbd;
  Bed m_bed;
  boost::shared_ptr<Device> m_device;
};

TEST_F(FileListingSmbdTest, ListsStoresAndListsAgainWithTheSameIds) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->isConnected());
  EXPECT_TRUE(root->accessTime().is_not_a_date_time());

  Listing first;
  list(root, true, first);
  ASSERT_EQ(1, first.filesCalls) << first.error;
  EXPECT_EQ(0, first.errorCalls);
  EXPECT_TRUE(first.online);
  EXPECT_EQ("", first.error);
  const std::vector<std::string> expected{"Adir", "zdir", "a.jpg", "b.txt"};  // folders first, no ".hidden"
  EXPECT_EQ(expected, first.names());
  FilePtr jpg = first.named("a.jpg");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(2048, jpg->size());
  EXPECT_FALSE(jpg->isFolder());
  EXPECT_EQ("smb://dev-a/data/a.jpg", jpg->url());
  EXPECT_EQ(root->shareId(), jpg->shareId());
  EXPECT_EQ(0, jpg->parentId());
  EXPECT_TRUE(first.named("zdir")->isFolder());
  EXPECT_GT(jpg->written().date().year(), 2000);
  for (int id : first.ids()) EXPECT_NE(0, id);
  EXPECT_FALSE(root->accessTime().is_not_a_date_time());

  {
    DbHelper db;
    FileSet stored;
    db.getFiles(m_device.get(), root->shareId(), 0, stored);
    std::vector<std::string> names;
    for (const auto& f : stored) names.push_back(f->name());
    EXPECT_EQ(expected, names);
  }

  Listing second;
  list(root, true, second);
  EXPECT_EQ(first.names(), second.names());
  EXPECT_EQ(first.ids(), second.ids());

  // A sub-folder: its own children under its URL and id, and its row stamped.
  FilePtr zdir = second.named("zdir");
  ASSERT_TRUE(zdir);
  Listing inner;
  list(zdir, true, inner);
  EXPECT_EQ(std::vector<std::string>({"deeper", "inner.txt"}), inner.names());
  EXPECT_EQ("smb://dev-a/data/zdir/inner.txt", inner.named("inner.txt")->url());
  EXPECT_EQ(zdir->id(), inner.named("inner.txt")->parentId());
  EXPECT_FALSE(zdir->accessTime().is_not_a_date_time());
  {
    DbHelper db;
    FileSet top;
    db.getFiles(m_device.get(), root->shareId(), 0, top);
    for (const auto& f : top) {
      if (f->name() == "zdir") {
        EXPECT_FALSE(f->accessTime().is_not_a_date_time());
      } else if (f->name() == "Adir") {
        EXPECT_TRUE(f->accessTime().is_not_a_date_time());
      }
    }
  }

  // Offline: the same children, from the database, with their URLs.
  Listing offline;
  list(root, false, offline);
  ASSERT_EQ(1, offline.filesCalls);
  EXPECT_FALSE(offline.online);
  EXPECT_EQ("", offline.error);
  EXPECT_EQ(first.names(), offline.names());
  EXPECT_EQ(first.ids(), offline.ids());
  EXPECT_EQ("smb://dev-a/data/a.jpg", offline.named("a.jpg")->url());
  EXPECT_EQ(2048, offline.named("a.jpg")->size());

  // A removed file leaves the stored listing with the next online listing.
  fs::remove(m_smbd->sharePath() + "/b.txt");
  Listing third;
  list(root, true, third);
  EXPECT_EQ(std::vector<std::string>({"Adir", "zdir", "a.jpg"}), third.names());
  Listing offlineAgain;
  list(root, false, offlineAgain);
  EXPECT_EQ(third.names(), offlineAgain.names());
}

// A file that leaves the listing takes its downloaded copy along, so a
// later file of the same name never shows as downloaded with the old bytes;
// an entry listed again unchanged keeps its copy.
TEST_F(FileListingSmbdTest, AFileThatLeavesTheListingLosesItsCachedCopy) {
  ProcessFileCache process;
  FileCache& cache = *process;
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  Listing first;
  list(root, true, first);
  ASSERT_EQ(1, first.filesCalls) << first.error;
  const std::string gone = first.named("b.txt")->url();
  const std::string kept = first.named("a.jpg")->url();
  const std::string old = "old";
  for (const std::string& url : {gone, kept}) cache.store(url.c_str(), old.data(), old.data() + old.size());

  fs::remove(m_smbd->sharePath() + "/b.txt");
  Listing second;
  list(root, true, second);
  EXPECT_EQ(std::vector<std::string>({"Adir", "zdir", "a.jpg"}), second.names());
  EXPECT_FALSE(cache.contains(gone.c_str()));
  EXPECT_TRUE(cache.contains(kept.c_str()));

  writeFileOfSize(m_smbd->sharePath() + "/b.txt", 7);  // a new file of the same name
  Listing third;
  list(root, true, third);
  ASSERT_TRUE(third.named("b.txt"));
  EXPECT_FALSE(third.named("b.txt")->isDownloaded());
  EXPECT_TRUE(third.named("a.jpg")->isDownloaded());
}

TEST_F(FileListingSmbdTest, EmptyFolderStoresTheEmptyListing) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  Listing top;
  list(root, true, top);
  FilePtr deeperParent = top.named("zdir");
  ASSERT_TRUE(deeperParent);
  Listing zdir;
  list(deeperParent, true, zdir);
  FilePtr deeper = zdir.named("deeper");
  ASSERT_TRUE(deeper);
  EXPECT_TRUE(deeper->accessTime().is_not_a_date_time());

  Listing empty;
  list(deeper, true, empty);
  EXPECT_EQ(1, empty.filesCalls);
  EXPECT_TRUE(empty.online);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_EQ("", empty.error);
  EXPECT_FALSE(deeper->accessTime().is_not_a_date_time());
}

TEST_F(FileListingSmbdTest, NeverListedFolderIsEmptyOffline) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  Listing offline;
  list(root, false, offline);
  EXPECT_EQ(1, offline.filesCalls);
  EXPECT_EQ(0, offline.errorCalls);
  EXPECT_FALSE(offline.online);
  EXPECT_TRUE(offline.files.empty());
  EXPECT_EQ("", offline.error);
}

TEST_F(FileListingSmbdTest, ShareTheUserMayNotReadGivesOnlyTheSmbError) {
  FilePtr root = shareRoot("locked");
  ASSERT_TRUE(root) << m_smbd->log();
  Listing denied;
  list(root, true, denied);
  EXPECT_EQ(0, denied.filesCalls);
  ASSERT_EQ(1, denied.errorCalls);
  EXPECT_EQ(0xC0000022, denied.code);
  EXPECT_TRUE(root->accessTime().is_not_a_date_time());
}

TEST_F(FileListingSmbdTest, DisconnectedDevicePostsNothingAndCallsNothing) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->disconnect(true));
  ASSERT_FALSE(m_device->isConnected());

  std::atomic<int> calls{0};
  root->requestChildren(
      true, [&](bool, FileSet&, std::exception*) { ++calls; }, [&](const com_tobrant::SMBError&) { ++calls; });
  // A marker queued after the request runs after anything the request posted.
  std::atomic<bool> marker{false};
  root->queue()->addTask([&] { marker = true; }, "marker");
  ASSERT_TRUE(waitUntil([&] { return marker.load(); }));
  EXPECT_EQ(0, calls.load());
  EXPECT_TRUE(root->accessTime().is_not_a_date_time());
}

// Ways the database refuses a listing: before anything is written, and in
// the middle of the transaction (after rows got ids that the rollback undoes).
struct StoreFailure {
  const char* name;
  const char* sql;
};

void PrintTo(const StoreFailure& failure, std::ostream* os) { *os << failure.name; }

class FileListingStoreFailureTest : public FileListingSmbdTest,
                                    public ::testing::WithParamInterface<StoreFailure> {};

TEST_P(FileListingStoreFailureTest, StillDeliversTheListing) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  {
    DbHelper db;
    db.connection().execute(GetParam().sql);
  }
  Listing listing;
  list(root, true, listing);
  ASSERT_EQ(1, listing.filesCalls);
  EXPECT_EQ(0, listing.errorCalls);
  EXPECT_TRUE(listing.online);
  EXPECT_EQ("", listing.error);
  EXPECT_EQ(std::vector<std::string>({"Adir", "zdir", "a.jpg", "b.txt"}), listing.names());
  EXPECT_EQ(std::vector<int>(4, 0), listing.ids());
  EXPECT_TRUE(root->accessTime().is_not_a_date_time());
  // The database's error is kept on the folder for the caller to show.
  EXPECT_NE("", root->catalogueError());

  Listing offline;
  list(root, false, offline);
  EXPECT_EQ(1, offline.filesCalls);
  EXPECT_TRUE(offline.files.empty());  // nothing of the refused listing stayed
}

// A folder whose own entry was not stored (the listing above it failed to
// store: its id is 0) has no row to file its entries under; they are not
// stored anywhere else either (id 0 is the share's top level), and its
// offline listing is not the share's top level.
TEST_F(FileListingSmbdTest, AFolderWhoseOwnEntryWasNotStoredStoresNothingElsewhere) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  {
    DbHelper db;
    db.connection().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'b.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  Listing top;
  list(root, true, top);
  const FilePtr folder = top.named("zdir");
  ASSERT_TRUE(folder) << top.error;
  ASSERT_EQ(0, folder->id());
  DbHelper().connection().execute("DROP TRIGGER refuse");

  Listing inside;
  list(folder, true, inside);
  ASSERT_EQ(1, inside.filesCalls);
  EXPECT_EQ("", inside.error);
  EXPECT_EQ(std::vector<std::string>({"deeper", "inner.txt"}), inside.names());
  // The cause is the listing above it, which the trigger refused.
  EXPECT_EQ("the folder's own entry is not stored (refused)", folder->catalogueError());
  const FilePtr deeper = inside.named("deeper");
  ASSERT_TRUE(deeper);
  Listing below;
  list(deeper, true, below);
  EXPECT_EQ("the folder's own entry is not stored (refused)", deeper->catalogueError());

  Listing offlineTop;
  list(root, false, offlineTop);
  EXPECT_TRUE(offlineTop.files.empty()) << "filed at the top: " << ::testing::PrintToString(offlineTop.names());
  Listing offlineInside;
  list(folder, false, offlineInside);
  EXPECT_TRUE(offlineInside.files.empty()) << ::testing::PrintToString(offlineInside.names());
  EXPECT_EQ("the folder's own entry is not stored (refused)", folder->catalogueError());
}

INSTANTIATE_TEST_SUITE_P(
    Db, FileListingStoreFailureTest,
    ::testing::Values(StoreFailure{"table_gone", "ALTER TABLE files RENAME TO files_gone"},
                      StoreFailure{"last_insert_refused",
                                   "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'b.txt' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"}),
    [](const ::testing::TestParamInfo<StoreFailure>& row) { return std::string(row.param.name); });

// A folder that takes the server several pages: every entry arrives once, in
// the set's order, and is stored with its size and times as delivered; a
// second listing keeps the ids; a listing that fails leaves the stored one
// as it was.
TEST_F(FileListingSmbdTest, AFolderOfManyPagesIsListedAndStoredWhole) {
  const std::string big = m_smbd->sharePath() + "/big";
  fs::create_directories(big);
  std::set<std::string> expected;  // std::string orders bytes as unsigned values, as the set does
  for (int i = 0; i < 3000; ++i) {
    std::string name = (i % 3 == 0 ? "F" : i % 3 == 1 ? "f" : "\xC3\xA9") + std::to_string(i * 7919 % 3001) + ".dat";
    writeFileOfSize(big + "/" + name, static_cast<std::size_t>(i % 13));
    expected.insert(name);
  }
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  Listing top;
  list(root, true, top);
  FilePtr folder = top.named("big");
  ASSERT_TRUE(folder) << top.error;

  Listing first;
  list(folder, true, first);
  ASSERT_EQ(1, first.filesCalls) << first.error;
  EXPECT_EQ("", first.error);
  EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), first.names());
  for (const FilePtr& f : first.files) {
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(big + "/" + f->name())), f->size()) << f->name();
    EXPECT_GT(f->written().date().year(), 2000) << f->name();
    EXPECT_NE(0, f->id()) << f->name();
  }

  auto stored = [&] {
    DbHelper db;
    FileSet rows;
    db.getFiles(m_device.get(), folder->shareId(), folder->id(), rows);
    return std::vector<FilePtr>(rows.begin(), rows.end());
  };
  const std::vector<FilePtr> rows = stored();
  ASSERT_EQ(first.files.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const File& delivered = *first.files[i];
    EXPECT_EQ(delivered.name(), rows[i]->name());
    EXPECT_EQ(delivered.id(), rows[i]->id());
    EXPECT_EQ(delivered.size(), rows[i]->size());
    EXPECT_EQ(delivered.attributes(), rows[i]->attributes());
    EXPECT_EQ(delivered.created(), rows[i]->created());
    EXPECT_EQ(delivered.accessed(), rows[i]->accessed());
    EXPECT_EQ(delivered.written(), rows[i]->written());
  }

  Listing second;
  list(folder, true, second);
  EXPECT_EQ(first.names(), second.names());
  EXPECT_EQ(first.ids(), second.ids());

  ASSERT_TRUE(m_smbd->stop());
  Listing failed;
  list(folder, true, failed);
  EXPECT_NE("", failed.error);
  const std::vector<FilePtr> after = stored();
  ASSERT_EQ(rows.size(), after.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->name(), after[i]->name());
    EXPECT_EQ(rows[i]->id(), after[i]->id());
    EXPECT_EQ(rows[i]->size(), after[i]->size());
    EXPECT_EQ(rows[i]->written(), after[i]->written());
  }
}

TEST_F(FileListingSmbdTest, DeadServerReportsThroughOnFiles) {
  FilePtr root = shareRoot("data");
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->isConnected());
  ASSERT_TRUE(m_smbd->stop());
  Listing listing;
  list(root, true, listing);
  // Not an SMB refusal: the transport's failure comes with an empty set.
  EXPECT_EQ(0, listing.errorCalls);
  ASSERT_EQ(1, listing.filesCalls);
  EXPECT_TRUE(listing.online);
  EXPECT_TRUE(listing.files.empty());
  EXPECT_NE("", listing.error);
  EXPECT_TRUE(root->accessTime().is_not_a_date_time());
}

}  // namespace
}  // namespace halvio::test
