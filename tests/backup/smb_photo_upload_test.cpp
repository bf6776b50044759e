// The upload of photos over SMB against the device's real smbd (NT1) on
// 127.0.0.2, driven by the backup manager of a signed-in Model: whole photos
// under their names, numbered names for names already taken (also taken
// while the photo was written), the folder's free space, a missing folder, a
// read-only share, the backup switched off during a write, leftovers of
// earlier uploads, empty photos, names the device cannot store and a photo
// that changes while it is written.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <random>
#include <set>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "backup_test_support.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "backup/leftover_list.h"
#include "backup/smb_photo_upload.h"
#include "backup/temporary_files.h"
#include "model/share.h"
#include "model/db/db_helper.h"
#include "platform/linux_photo_library.h"
#include "platform/paths.h"
#include "smb/nt_create.h"
#include "smb/smb_file.h"
#include "support/netns.h"
#include "support/waited_flag.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;
using Bed = OnlineDeviceBed;

// The names in a local folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the file system under path keeps user extended attributes, where
// smbd stores the DOS attributes ("store dos attributes").
bool keepsDosAttributes(const std::string& path) {
  const std::string probe = path + "/.xattr-probe";
  writeFile(probe, "x");
  const bool kept = ::setxattr(probe.c_str(), "user.halvio-probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return kept;
}

class SmbPhotoUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    m_options.address = Bed::kDeviceAddress;
    m_options.user = Bed::kSmbUser;
    m_options.password = Bed::kPassword;
    m_options.share = SmbdShare{"photos", {}, false, {"store dos attributes = yes"}};
  }

  void TearDown() override {
    if (m_model) Model::setBackupManagerFactory(nullptr);
  }

  // Starts smbd with m_options (the share gets its folder "Backup"), signs in
  // and makes the manager over library, with no backup folder yet.
  void start(std::shared_ptr<PhotoLibrary> library = nullptr, BackupManager::Settings settings = {}) {
    m_smbd.reset(new SmbdServer(m_options));
    m_folder = m_smbd->sharePath() + "/Backup";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0777));
    if (m_beforeStart) m_beforeStart();
    m_smbd->start();
    m_model = m_bed.signIn();
    ASSERT_EQ(ModelState::Online, m_model->state());
    if (!library) library = m_library;
    Model::setBackupManagerFactory([library, settings] { return BackupManager::create(library, settings); });
    m_manager = BackupManager::of(*m_model);
    ASSERT_TRUE(eventually([&] { return m_manager->state() == S::BackupDisabled; }));
    m_recorder.reset(new BackupRecorder(*m_manager));
  }

  // Turns the backup on and waits until the manager settles in state.
  void backUpUntil(int state) {
    m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
    ASSERT_TRUE(m_recorder->settlesIn(state)) << ::testing::PrintToString(m_recorder->states()) << "\n"
                                              << m_manager->lastError().message;
  }

  std::string backedUp(const std::string& name) { return readFile(m_folder + "/" + name); }

  // The share's file name as our own SMB client sees it, over a connection of
  // its own.
  com_tobrant::SMBFile remote(const std::string& name) {
    const std::string url = std::string("smb://") + Bed::kSmbUser + ":" + Bed::kPassword + "@" +
                            Bed::kDeviceAddress + "/photos/Backup/" + name;
    return com_tobrant::SMBFile(url.c_str(), false);
  }

  SmbdOptions m_options;
  std::function<void()> m_beforeStart;
  std::unique_ptr<SmbdServer> m_smbd;
  std::string m_folder;
  Bed m_bed;
  std::shared_ptr<FakePhotoLibrary> m_library = std::make_shared<FakePhotoLibrary>();
  Model* m_model = nullptr;
  boost::shared_ptr<BackupManager> m_manager;
  std::unique_ptr<BackupRecorder> m_recorder;
};

TEST_F(SmbPhotoUploadTest, ThreePhotosArriveWholeUnderTheirNamesAndNoTemporaryFileStays) {
  std::vector<std::string> photos;
  for (unsigned i = 1; i <= 3; ++i) {
    photos.push_back(randomBytes(150000 + 1000 * i, i));  // several SMB writes each
    m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, photos.back());
  }
  start();
  // While the first photo is written, its hidden temporary file is all there
  // is of it in the folder.
  std::atomic<bool> looked{false};
  std::string during;
  std::uint16_t temporaryAttributes = 0;
  boost::signals2::scoped_connection watch = m_manager->uploadProgress.connect(
      [&](BackupManager&, AssetPtr photo, float fraction) {
        if (looked || photo->name() != "IMG_0001.JPG" || fraction <= 0.0f) return;
        looked = true;
        for (const std::string& name : namesIn(m_folder)) during += name + ";";
        com_tobrant::SMBFile temporary = remote(".IMG_0001.JPG.tmp");
        if (temporary.exists()) temporaryAttributes = temporary.attributes();
      });
  backUpUntil(S::BackupCompleted);
  // Turned on: listed (1), the connect announces that state again, 5, ...
  EXPECT_EQ((std::vector<int>{S::Scanning, S::Scanning, S::ConnectingToDevice, S::BackupCompleted, S::Uploading,
                              S::Uploading, S::Uploading, S::BackupCompleted}),
            m_recorder->states());

  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}), namesIn(m_folder));
  for (unsigned i = 1; i <= 3; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    EXPECT_TRUE(backedUp(name) == photos[i - 1]) << name;
  }
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}), BackupBed::recordedUploads());
  const std::vector<float> progress = m_recorder->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(1.0f, progress.back());

  ASSERT_TRUE(looked);
  EXPECT_EQ(".IMG_0001.JPG.tmp;", during);
  if (!keepsDosAttributes(m_folder)) {
    GTEST_SKIP() << "the file system under " << m_folder
                 << " keeps no extended attributes, so smbd cannot store the hidden attribute";
  }
  EXPECT_EQ(0x02, temporaryAttributes & 0x02) << "the temporary file is hidden";
  com_tobrant::SMBFile final = remote("IMG_0001.JPG");
  ASSERT_TRUE(final.exists());
  EXPECT_EQ(0, final.attributes() & 0x02) << "the final file is visible";
}

TEST_F(SmbPhotoUploadTest, ARunOfPhotosKeepsOneSessionAndAsksAboutNoNameTheFolderListingLacks) {
  // The server logs each session's connect to the share and each directory
  // search (a search for a name the folder does not hold reads the whole
  // folder).
  m_options.debugLevel = 3;
  const unsigned kPhotos = 6;
  for (unsigned i = 1; i <= kPhotos; ++i)
    m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, randomBytes(3000 + i, i));
  m_beforeStart = [&] { writeFile(m_folder + "/IMG_0003.JPG", "another photo of that name"); };
  start();
  const std::string before = m_smbd->log();
  backUpUntil(S::BackupCompleted);
  const std::string after = m_smbd->log();
  const auto during = [&](const std::string& what) { return occurrences(after, what) - occurrences(before, what); };
  EXPECT_EQ(1, during("connect to service photos")) << "one session for the run";
  // Per photo five requests: the temporary file's create (its reply gives
  // the file's times), the write through that handle, its close, the
  // rename, the attributes. Per run: the folder (is it there), its listing,
  // the search for what earlier runs left, the taken name read back, the
  // free space. Asking about each name first, or the folder and the free
  // space for each photo, would add searches of the whole folder.
  for (const char* request : {"SMBntcreateX", "SMBwriteX", "SMBclose", "SMBmv"})
    EXPECT_EQ(static_cast<int>(kPhotos), during(std::string("switch message ") + request + " (")) << request;
  EXPECT_LE(during("switch message SMBtrans2 ("), static_cast<int>(kPhotos + 5));
  EXPECT_LE(during("call_trans2findfirst: dirtype"), 4);
  EXPECT_EQ("another photo of that name", backedUp("IMG_0003.JPG"));
  EXPECT_EQ(kPhotos + 1, namesIn(m_folder).size());
  EXPECT_EQ(kPhotos, BackupBed::recordedUploads().size());
}

// A run asks for the share's free space with its first photo, and again
// only when what it wrote since leaves too little for the next photo: a
// photo the device has room for is never refused for the run's own count.
TEST_F(SmbPhotoUploadTest, ARunAsksForFreeSpaceAgainOnlyWhenItsOwnWritesLeaveTooLittle) {
  m_options.diskFree = SmbdDiskFree{1000000, 100, 1024};  // 100 KiB free, however much is written
  for (unsigned i = 1; i <= 4; ++i)
    m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, randomBytes(40 << 10, i));
  start();
  const std::string asked = m_smbd->root() + "/dfree-asked";
  writeFile(m_smbd->root() + "/dfree.sh", "#!/bin/sh\necho asked >> " + asked + "\necho 1000000 100 1024\n", 0755);
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(4u, BackupBed::recordedUploads().size());
  // 100 KiB for the first photo, 60 left for the second, 20 for the third:
  // asked again, 60 left for the fourth.
  EXPECT_EQ(2, occurrences(readFile(asked), "asked"));
}

// The run asks whether the backup folder is there with its first photo; a
// folder removed during the run is still named as not there.
TEST_F(SmbPhotoUploadTest, AFolderRemovedDuringARunIsNamedAsNotThere) {
  m_library->add("IMG_0001.JPG", 1600000001, "first");
  m_library->add("IMG_0002.JPG", 1600000002, "second");
  std::atomic<bool> moved{false};
  BackupManager::Settings settings;
  settings.recordBatch = 1;  // each photo recorded as it is renamed: the folder goes after the first
  settings.uploadPoint = [&](BackupManager::UploadPoint point) {
    if (point == BackupManager::UploadPoint::Recorded && !moved.exchange(true)) {
      ASSERT_EQ(0, ::rename(m_folder.c_str(), (m_folder + "-moved").c_str()));
    }
  };
  start(nullptr, settings);
  backUpUntil(S::Error);
  EXPECT_EQ(2, m_manager->lastError().type);
  EXPECT_EQ(2, m_manager->lastError().code);
  EXPECT_EQ("The folder Backup is not on " + m_manager->backupDevice()->name(), m_manager->lastError().message);
  EXPECT_EQ(1u, BackupBed::recordedUploads().size());
  EXPECT_EQ(1u, namesIn(m_folder + "-moved").size());
}

// A run of photos keeps its list of uploads under way in the same two files
// (the list and the spare it is written into) instead of removing and
// making the list for each photo, and leaves neither once it is over.
TEST_F(SmbPhotoUploadTest, ARunKeepsItsListInTheSameTwoFilesAndLeavesNoneBehind) {
  for (unsigned i = 1; i <= 6; ++i)
    m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, "photo " + std::to_string(i));
  const std::string list = halvio::documentsDirectory() + "/backup-leftovers";
  std::mutex mutex;
  std::set<ino_t> files;
  unsigned seen = 0;
  BackupManager::Settings settings;
  settings.uploadPoint = [&](BackupManager::UploadPoint point) {
    struct stat st;
    if (point != BackupManager::UploadPoint::Whole || ::stat(list.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    files.insert(st.st_ino);
    ++seen;
  };
  start(nullptr, settings);
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(6u, BackupBed::recordedUploads().size());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(6u, seen);
  EXPECT_LE(files.size(), 2u);
  EXPECT_FALSE(boost::filesystem::exists(list));
  EXPECT_FALSE(boost::filesystem::exists(list + ".new"));
}

TEST_F(SmbPhotoUploadTest, ANameAlreadyTakenGivesTheNextFreeNumber) {
  // name in the library, names already in the folder, the name it is stored under
  struct Row {
    std::string photo;
    std::vector<std::string> taken;
    std::string stored;
  };
  const std::vector<Row> rows = {
      {"IMG_0001.JPG", {"IMG_0001.JPG", "IMG_0001 (1).JPG"}, "IMG_0001 (2).JPG"},
      {"notes", {"notes"}, "notes (1)"},
      {"a.b.c", {"a.b.c"}, "a.b (1).c"},
      {"IMG_0002.JPG", {"IMG_0002 (1).JPG"}, "IMG_0002.JPG"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) m_library->add(rows[i].photo, 1600000000, "photo " + std::to_string(i));
  m_beforeStart = [&] {
    for (const Row& row : rows)
      for (const std::string& name : row.taken) writeFile(m_folder + "/" + name, "was there: " + name);
  };
  start();
  backUpUntil(S::BackupCompleted);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("photo " + std::to_string(i), backedUp(rows[i].stored)) << rows[i].photo;
    for (const std::string& name : rows[i].taken) EXPECT_EQ("was there: " + name, backedUp(name));
  }
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    expected.push_back(row.stored);
    expected.insert(expected.end(), row.taken.begin(), row.taken.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, namesIn(m_folder));
  EXPECT_EQ(4u, BackupBed::recordedUploads().size());
}

TEST_F(SmbPhotoUploadTest, TooLittleFreeSpaceIsErrorTwoOneAndNothingIsWritten) {
  m_library->add("IMG_0001.JPG", 1600000000, randomBytes(150000, 1));
  m_options.diskFree = SmbdDiskFree{1000000, 100, 1024};  // 100 KiB free
  start();
  backUpUntil(S::Error);
  const Error error = m_manager->lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(1, error.code);
  EXPECT_TRUE(namesIn(m_folder).empty());
  EXPECT_TRUE(BackupBed::recordedUploads().empty());
}

TEST_F(SmbPhotoUploadTest, AFolderThatIsGoneIsErrorTwoTwo) {
  m_library->add("IMG_0001.JPG", 1600000000, "photo");
  m_beforeStart = [&] { ::rmdir(m_folder.c_str()); };
  start();
  backUpUntil(S::Error);
  const Error error = m_manager->lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(2, error.code);
  EXPECT_FALSE(boost::filesystem::exists(m_folder)) << "the folder is not made again";
}

TEST_F(SmbPhotoUploadTest, AReadOnlyShareIsAccessDeniedAndARetryKeepsTheFolder) {
  m_library->add("IMG_0001.JPG", 1600000000, "photo");
  m_options.share.readOnly = true;
  start();
  backUpUntil(S::Error);
  const Error error = m_manager->lastError();
  EXPECT_EQ(3, error.type);
  EXPECT_EQ(0xC0000022, error.code);
  EXPECT_TRUE(namesIn(m_folder).empty());

  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  EXPECT_EQ(0xC0000022, m_manager->lastError().code);
  EXPECT_EQ(BackupBed::kBackupUrl, m_manager->backupUrl()) << "only the user changes the folder";
}

// A full device and a folder that is gone are the error, named with the
// device and the cause, for as long as they last; the backup folder stays
// set, and a retry once the cause is gone goes on with the backup.
TEST_F(SmbPhotoUploadTest, AFullDeviceAndAMissingFolderKeepTheSettingAndTheBackupGoesOnOnceTheyAreGone) {
  m_library->add("IMG_0001.JPG", 1600000000, randomBytes(8 << 20, 1));
  m_options.diskFree = SmbdDiskFree{1 << 20, 5 << 10, 1024};  // 5 MB free
  start();
  backUpUntil(S::Error);
  const std::string device = m_manager->backupDevice()->name();
  EXPECT_EQ(2, m_manager->lastError().type);
  EXPECT_EQ(1, m_manager->lastError().code);
  EXPECT_EQ(device + " is full: 5.0 MB free, the photo needs 8.0 MB", m_manager->lastError().message);
  EXPECT_TRUE(namesIn(m_folder).empty());
  m_recorder->clear();
  m_manager->retry();  // still full
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  EXPECT_EQ(BackupBed::kBackupUrl, m_manager->backupUrl());

  writeFile(m_smbd->root() + "/dfree.sh", "#!/bin/sh\necho 1048576 1000000 1024\n", 0755);
  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG"}), namesIn(m_folder));

  // The folder renamed on the device, a new photo: the folder is named.
  ASSERT_EQ(0, ::rename(m_folder.c_str(), (m_folder + "-moved").c_str()));
  m_library->add("IMG_0002.JPG", 1600000001, "second");
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  EXPECT_EQ(2, m_manager->lastError().type);
  EXPECT_EQ(2, m_manager->lastError().code);
  EXPECT_EQ("The folder Backup is not on " + device, m_manager->lastError().message);
  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  EXPECT_EQ(BackupBed::kBackupUrl, m_manager->backupUrl());
  EXPECT_FALSE(boost::filesystem::exists(m_folder)) << "the folder is not made again";

  ASSERT_EQ(0, ::rename((m_folder + "-moved").c_str(), m_folder.c_str()));
  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}), namesIn(m_folder));
  EXPECT_EQ("second", backedUp("IMG_0002.JPG"));
}

TEST_F(SmbPhotoUploadTest, SwitchingTheBackupOffDuringAWriteLeavesNoPartialFile) {
  m_library->add("IMG_0001.JPG", 1600000000, randomBytes(600000, 3));
  start();
  // The first progress report holds the write until the test has switched
  // the backup off.
  std::mutex mutex;
  std::condition_variable cond;
  bool holding = false;
  bool switchedOff = false;
  boost::signals2::scoped_connection gate = m_manager->uploadProgress.connect([&](BackupManager&, AssetPtr, float) {
    std::unique_lock<std::mutex> lock(mutex);
    if (switchedOff) return;
    holding = true;
    cond.notify_all();
    cond.wait_for(lock, std::chrono::seconds(15), [&] { return switchedOff; });
  });
  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(15), [&] { return holding; }));
  }
  m_manager->setBackupUrl("", false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    switchedOff = true;
    cond.notify_all();
  }
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupDisabled)) << ::testing::PrintToString(m_recorder->states());
  const std::vector<std::string> events = m_recorder->events();
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "finished IMG_0001.JPG failed"));
  // The state changes at once; the upload's own thread removes its partial
  // file when the cancelled write returns.
  EXPECT_TRUE(eventually([&] { return namesIn(m_folder).empty(); })) << ::testing::PrintToString(namesIn(m_folder));
  EXPECT_TRUE(BackupBed::recordedUploads().empty());
}

// Kills smbd's session processes (its children other than its own helpers):
// every client connection breaks at once, as when the device goes away.
void killSmbdSessions(int smbdPid) {
  for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path().string() + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    const std::size_t open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == smbdPid && name.rfind("smbd", 0) == 0 && name.rfind("smbd-", 0) != 0)
      ::kill(std::stoi(pid), SIGKILL);
  }
}

// A connection that breaks mid-file leaves the temporary file on the device
// (nobody could remove it); it goes as soon as the device answers again, and
// the retry that follows takes the same temporary name: one temporary file at
// a time, never one per try.
TEST_F(SmbPhotoUploadTest, ATemporaryFileLeftByABrokenConnectionGoesWhenTheDeviceAnswersAndTheRetryTakesItsName) {
  const std::string bytes = randomBytes(6 << 20, 9);
  m_library->add("IMG_0001.JPG", 1600000000, bytes);
  start();
  std::atomic<int> tries{0};
  std::mutex lock;
  std::vector<std::string> seen;  // the folder at the first progress of each try
  boost::signals2::scoped_connection watch =
      m_manager->uploadStarted.connect([&](BackupManager&, AssetPtr) { ++tries; });
  std::atomic<int> lookedAt{0};
  boost::signals2::scoped_connection cut = m_manager->uploadProgress.connect([&](BackupManager&, AssetPtr, float f) {
    if (f <= 0.1f || lookedAt >= tries) return;
    lookedAt = tries.load();
    std::string names;
    for (const std::string& name : namesIn(m_folder)) names += name + ";";
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(names);
    }
    if (tries == 1) killSmbdSessions(m_smbd->pid());  // the first try breaks off
  });
  backUpUntil(S::Error);
  EXPECT_EQ((std::vector<std::string>{".IMG_0001.JPG.tmp"}), namesIn(m_folder)) << "nobody could remove it";
  // The link broke mid-file: the failure names the device.
  EXPECT_EQ(0u, m_manager->lastError().message.rfind(m_manager->backupDevice()->name() + ": ", 0))
      << m_manager->lastError().message;
  EXPECT_EQ(1u, m_manager->leftoverCount());

  // The device answers someone else: the leftover goes and the backup goes on.
  m_recorder->clear();
  m_manager->backupDevice()->answeredOverSmb();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << m_manager->lastError().message;
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG"}), namesIn(m_folder));
  EXPECT_TRUE(backedUp("IMG_0001.JPG") == bytes);
  EXPECT_EQ(0u, m_manager->leftoverCount());
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ((std::vector<std::string>{".IMG_0001.JPG.tmp;", ".IMG_0001.JPG.tmp;"}), seen)
      << "the retry writes under the same temporary name, the leftover gone";
}

// What an upload may remove of what it finds in the folder: only the
// temporary files of this backup's own photos (their exact names as the
// device lists them: the device matches names in any letter case, and
// another case is a name the user chose), and only when they are more than
// an hour old. A file of the photo's temporary name in any case makes the
// upload take the next temporary name.
TEST_F(SmbPhotoUploadTest, OnlyStaleTemporaryFilesOfTheLibrarysPhotosAreRemoved) {
  const std::time_t twoHoursAgo = std::time(nullptr) - 2 * 3600;
  struct Row {
    std::string name;
    bool stale;
    bool removed;
  };
  const std::vector<Row> rows = {
      {".IMG_0900.JPG.tmp", true, true},          // an interrupted upload of a library photo
      {".IMG_0901 (1).JPG(1).tmp", true, true},   // ... of its numbered name, second temporary name
      {".IMG_0902.JPG.tmp", false, false},        // another client's upload of the same photo, in progress
      {".IMG_5000.JPG.tmp", true, false},         // a photo this library does not hold
      {".my-notes.tmp", true, false},             // the user's own file
      {".IMG_0900.JPG.tmp.bak", true, false},     // not the pattern
      {"old.tmp", true, false},                   // not hidden
      {".img_0001.jpg.tmp", true, false},         // the user's, the photo's first temporary name in lower case
      {".IMG_0900.JPG.TMP", true, false},         // ... the suffix in upper case, beside an interrupted upload
      {".img_0903 (1).jpg.tmp", true, false},     // ... of its numbered name (the folder holds img_0903.jpg)
  };
  for (const char* photo : {"IMG_0001.JPG", "IMG_0900.JPG", "IMG_0901.JPG", "IMG_0902.JPG", "IMG_0903.JPG"})
    m_library->add(photo, 1600000000, std::string("photo ") + photo);
  m_beforeStart = [&] {
    writeFile(m_folder + "/img_0903.jpg", "the user's photo");
    for (const Row& row : rows) {
      const std::string path = m_folder + "/" + row.name;
      if (row.stale) {
        writeFileModifiedAt(path, "was there: " + row.name, twoHoursAgo);
      } else {
        writeFile(path, "was there: " + row.name);
      }
    }
  };
  start();
  backUpUntil(S::BackupCompleted);
  std::vector<std::string> expected = {"IMG_0001.JPG", "IMG_0900.JPG", "IMG_0901.JPG", "IMG_0902.JPG",
                                       "IMG_0903 (1).JPG", "img_0903.jpg"};
  for (const Row& row : rows) {
    if (row.removed) continue;
    expected.push_back(row.name);
    EXPECT_EQ("was there: " + row.name, backedUp(row.name)) << row.name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, namesIn(m_folder));
  EXPECT_EQ("photo IMG_0902.JPG", backedUp("IMG_0902.JPG"));
  EXPECT_EQ("photo IMG_0903.JPG", backedUp("IMG_0903 (1).JPG"));
}

// The age of a temporary file is taken by the device's clock, which dated it,
// not by ours: a device an hour behind us must not make another client's
// upload in progress look stale, nor one ahead keep a leftover for ever.
TEST_F(SmbPhotoUploadTest, TheAgeOfATemporaryFileIsTakenByTheDevicesClock) {
  // smbd dates files by this machine's clock: shifting ours shifts the
  // device's against it.
  std::atomic<long> ourClockAhead{0};  // seconds
  BackupManager::Settings settings;
  settings.uploadStep = backup::smbUploadStep([&ourClockAhead] {
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(ourClockAhead.load());
  });
  struct Row {
    const char* photo;
    long ourClockAhead;    // seconds
    long ageOnTheDevice;   // seconds, by the device's clock
    bool removed;
  };
  const std::vector<Row> rows = {
      {"IMG_0001.JPG", 3600, 60, false},          // another phone's upload in progress, device an hour behind
      {"IMG_0002.JPG", 3600, 2 * 3600, true},     // stale by either clock
      {"IMG_0003.JPG", -3600, 90 * 60, true},     // stale, though only half an hour by ours
      {"IMG_0004.JPG", -3600, 50 * 60, false},
  };
  start(nullptr, settings);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.photo);
    const std::string leftover = std::string(".") + row.photo + ".tmp";
    writeFileModifiedAt(m_folder + "/" + leftover, "in progress", std::time(nullptr) - row.ageOnTheDevice);
    ourClockAhead = row.ourClockAhead;
    m_library->add(row.photo, 1600000000, std::string("photo ") + row.photo);
    m_recorder->clear();
    if (m_manager->backupUrl().empty()) {
      backUpUntil(S::BackupCompleted);
    } else {
      m_manager->rescan();
      ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << m_manager->lastError().message;
    }
    EXPECT_EQ(std::string("photo ") + row.photo, backedUp(row.photo));
    EXPECT_EQ(!row.removed, boost::filesystem::exists(m_folder + "/" + leftover));
  }
}

TEST_F(SmbPhotoUploadTest, AnEmptyPhotoIsStoredAndReportsWholeProgress) {
  m_library->add("EMPTY.JPG", 1600000000, "");
  start();
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ((std::vector<std::string>{"EMPTY.JPG"}), namesIn(m_folder));
  EXPECT_EQ(0u, boost::filesystem::file_size(m_folder + "/EMPTY.JPG"));
  const std::vector<float> progress = m_recorder->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(1.0f, progress.back());
  for (float fraction : progress) EXPECT_EQ(1.0f, fraction);
}

// The library is the whole Pictures folder: photos of sub-folders are backed
// up side by side in the backup folder, two of one name under two names
// (never one over the other), a name the device cannot hold under one it
// can; a new listing uploads nothing again.
TEST_F(SmbPhotoUploadTest, PhotosOfSubFoldersAndNamesTheDeviceCannotHoldAreAllBackedUp) {
  TempDir pictures;
  const std::map<std::string, std::string> library = {
      {"top.jpg", randomBytes(5000, 1)},          {"sub1/same.jpg", randomBytes(6000, 2)},
      {"sub2/same.jpg", randomBytes(7000, 3)},    {"name:colon.jpg", randomBytes(8000, 4)},
      {"2024/05/deep.jpg", randomBytes(9000, 5)}, {"trailing dot..jpg", randomBytes(100, 6)},
      {"trail.jpg.", randomBytes(200, 7)},        {"trail2.jpg ", randomBytes(300, 8)},
  };
  for (const char* folder : {"/sub1", "/sub2", "/2024", "/2024/05"})
    ASSERT_EQ(0, ::mkdir((pictures.path() + folder).c_str(), 0755));
  for (const auto& [name, bytes] : library) writeFileModifiedAt(pictures.path() + "/" + name, bytes, 1600000000);
  LinuxPhotoLibrary::Settings settings;
  settings.folder = pictures.path();
  settings.settleTime = std::chrono::seconds(0);
  start(std::make_shared<LinuxPhotoLibrary>(settings));
  backUpUntil(S::BackupCompleted);

  const std::map<std::string, std::string> stored = {
      {"top.jpg", "top.jpg"},           {"sub1/same.jpg", "same.jpg"},       {"sub2/same.jpg", "same (1).jpg"},
      {"name:colon.jpg", "name_colon.jpg"}, {"2024/05/deep.jpg", "deep.jpg"}, {"trailing dot..jpg", "trailing dot..jpg"},
      {"trail.jpg.", "trail.jpg_"},     {"trail2.jpg ", "trail2.jpg_"},
  };
  std::vector<std::string> expected;
  for (const auto& [photo, name] : stored) {
    expected.push_back(name);
    EXPECT_TRUE(backedUp(name) == library.at(photo)) << photo << " as " << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, namesIn(m_folder));
  std::vector<std::string> photos;
  for (const auto& entry : library) photos.push_back(entry.first);
  EXPECT_EQ(photos, BackupBed::recordedUploads());

  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(expected, namesIn(m_folder)) << "nothing is uploaded twice";
  EXPECT_EQ(0u, m_manager->toUploadCount());
}

// A photo edited while it is written fails that upload, leaves nothing in
// the folder and is uploaded whole, as it is then, at the next scan: whether
// the edit changes its size, rewrites bytes in place (same size, new
// modification time), replaces the file (same size, another file) or
// rewrites bytes in place and puts the modification time back, as tag
// editors that keep a file's time do.
TEST_F(SmbPhotoUploadTest, APhotoChangedWhileItIsWrittenFailsAndIsUploadedAgainAtTheNextScan) {
  TempDir pictures("h37pictures");
  struct Row {
    const char* name;
    std::function<std::string(const std::string& path)> edit;  // edits the file, gives its new bytes
  };
  const std::vector<Row> rows = {
      {"DSC_0001.JPG",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "edited";
         return readFile(path);
       }},
      {"DSC_0002.JPG",
       [](const std::string& path) {
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(250000);
         file << "rewritten in place";
         file.close();
         return readFile(path);
       }},
      {"DSC_0003.JPG",
       [](const std::string& path) {
         const std::string replacement = randomBytes(300000, 99);
         writeFile(path + ".new", replacement);
         ::rename((path + ".new").c_str(), path.c_str());
         return replacement;
       }},
      {"DSC_0004.JPG",
       [](const std::string& path) {
         struct stat before {};
         EXPECT_EQ(0, ::stat(path.c_str(), &before));
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file << "rewritten at the start";
         file.seekp(290000);
         file << "and near the end";
         file.close();
         const timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
         return readFile(path);
       }},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    writeFileModifiedAt(pictures.path() + "/" + rows[i].name, randomBytes(300000, 5 + i), 1600000000);
  LinuxPhotoLibrary::Settings settings;
  settings.folder = pictures.path();
  settings.settleTime = std::chrono::seconds(0);  // an edited photo is listed again at once
  start(std::make_shared<LinuxPhotoLibrary>(settings));

  std::mutex mutex;
  std::map<std::string, std::string> edited;  // name -> bytes after the edit
  boost::signals2::scoped_connection editor =
      m_manager->uploadProgress.connect([&](BackupManager&, AssetPtr photo, float) {
        std::lock_guard<std::mutex> lock(mutex);
        if (edited.count(photo->name())) return;
        for (const Row& row : rows) {
          if (row.name == photo->name()) edited[row.name] = row.edit(pictures.path() + "/" + row.name);
        }
      });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (i == 0) {
      backUpUntil(S::Error);
    } else {
      m_recorder->clear();
      m_manager->rescan();  // the next scan: the photo before goes up whole, this one is edited
      ASSERT_TRUE(m_recorder->settlesIn(S::Error)) << ::testing::PrintToString(m_recorder->states());
    }
    const Error error = m_manager->lastError();
    EXPECT_EQ(1, error.type);
    EXPECT_EQ(std::string("The photo ") + rows[i].name + " changed while it was uploaded; it will be uploaded again",
              error.message);
    std::vector<std::string> whole;
    for (std::size_t j = 0; j < i; ++j) whole.push_back(rows[j].name);
    EXPECT_EQ(whole, namesIn(m_folder)) << "no file of the changed photo, no temporary file";
    EXPECT_EQ(whole, BackupBed::recordedUploads());
  }
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << m_manager->lastError().message;
  std::lock_guard<std::mutex> lock(mutex);
  for (const Row& row : rows) EXPECT_TRUE(backedUp(row.name) == edited[row.name]) << row.name << " as edited";
  EXPECT_EQ((std::vector<std::string>{"DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG", "DSC_0004.JPG"}),
            namesIn(m_folder));
}

// Names of 251 to 255 bytes, as the device's file system allows: the
// temporary name and a numbered name are shortened to fit, so each photo is
// stored and the backup goes on to the next.
TEST_F(SmbPhotoUploadTest, PhotosWithNamesUpTo255BytesAreStoredAndTheBackupGoesOn) {
  TempDir pictures("h37long");
  const std::string u = "\xC3\xBC";  // u-umlaut, two bytes
  std::string umlauts;
  for (int i = 0; i < 124; ++i) umlauts += u;
  struct Row {
    std::string photo;
    bool taken;          // the folder already holds the name
    std::string stored;  // the name the photo is stored under
  };
  const std::vector<Row> rows = {
      {"A" + std::string(246, 'a') + ".JPG", false, "A" + std::string(246, 'a') + ".JPG"},  // 251 bytes
      {"B" + std::string(248, 'b') + ".JPG", false, "B" + std::string(248, 'b') + ".JPG"},  // 253 bytes
      {"C" + std::string(250, 'c') + ".JPG", false, "C" + std::string(250, 'c') + ".JPG"},  // 255 bytes
      {"D" + std::string(250, 'd') + ".JPG", true, "D" + std::string(246, 'd') + " (1).JPG"},
      // 254 bytes; the numbered name's cut would split a character, which goes whole
      {"Ee" + umlauts + ".JPG", true, "Ee" + umlauts.substr(0, 244) + " (1).JPG"},
      {"zz.JPG", false, "zz.JPG"},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    writeFileModifiedAt(pictures.path() + "/" + rows[i].photo, "photo " + std::to_string(i), 1600000000);
    expected.push_back(rows[i].stored);
    if (rows[i].taken) expected.push_back(rows[i].photo);
  }
  std::sort(expected.begin(), expected.end());
  m_beforeStart = [&] {
    for (const Row& row : rows) {
      if (row.taken) writeFile(m_folder + "/" + row.photo, "was there");
    }
  };
  LinuxPhotoLibrary::Settings settings;
  settings.folder = pictures.path();
  start(std::make_shared<LinuxPhotoLibrary>(settings));
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(expected, namesIn(m_folder));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("photo " + std::to_string(i), backedUp(rows[i].stored)) << rows[i].stored.size();
    if (rows[i].taken) {
      EXPECT_EQ("was there", backedUp(rows[i].photo));
    }
  }
  EXPECT_EQ(rows.size(), BackupBed::recordedUploads().size());
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// A list of uploads under way that names what is not one of this backup's
// temporary files in its folder (damaged, or written by hand), or names a
// host that is none of the account's devices: such entries are dropped and
// logged once, and what they name stays on the device; the backup's own
// entries are acted on.
TEST_F(SmbPhotoUploadTest, ADamagedListOfUploadsUnderWayTouchesNothingButTheBackupsOwnTemporaryFiles) {
  m_library->add("IMG_0001.JPG", 1600000000, randomBytes(100000, 1));
  const std::string backup = "smb://dev-a/photos/Backup/";
  struct Row {
    std::string line;
    std::string file;  // what it names, made on the share first ("" for none)
    bool stays;
  };
  const std::vector<Row> rows = {
      {backup + "same.jpg", "Backup/same.jpg", true},  // a finished photo's final name
      {"smb://dev-a/photos/Documents/Old/notes.txt", "Documents/Old/notes.txt", true},
      {"\xff\xfe garbage \x01\x7f", "", true},
      {"smb://dev-a/photos/Documents/Old/.notes.txt.tmp", "Documents/Old/.notes.txt.tmp", true},
      {backup + ".same.jpg.tmp IMG_0001.JPG - 5", "Backup/.same.jpg.tmp", true},  // not its photo's name
      {backup + ".IMG_0009.JPG.tmp IMG_0009.JPG - 14 " + backup + "same.jpg", "Backup/.IMG_0009.JPG.tmp", true},
      {"smb://nasuser:secret@dev-a/photos/Backup/.IMG_0008.JPG.tmp", "Backup/.IMG_0008.JPG.tmp", true},
      {"smb://dev-b/photos/Backup/.IMG_0007.JPG.tmp", "", true},
      // A host that is none of the account's devices (its list is known:
      // signed in), however well formed the line.
      {"smb://dev-b/photos/Backup/.IMG_0004.JPG.tmp IMG_0004.JPG - 14 - 20200101T000000", "", true},
      {"smb://dev-a/photos/Backup/Sub/.IMG_0006.JPG.tmp", "Backup/Sub/.IMG_0006.JPG.tmp", true},
      {backup + ".IMG_0005.JPG.tmp", "Backup/.IMG_0005.JPG.tmp", true},  // the older form, no photo of the library
      // Lines without the time the device made their file cannot tell it
      // from another client's file of that name: the older form of a photo
      // of the library, a line written before the file was made.
      {backup + ".IMG_0001.JPG(1).tmp", "Backup/.IMG_0001.JPG(1).tmp", true},
      {backup + ".IMG_0001.JPG.tmp IMG_0001.JPG - 0", "Backup/.IMG_0001.JPG.tmp", true},
      // A file made at another time than the line says: another client's.
      {backup + ".IMG_0001.JPG(4).tmp IMG_0001.JPG - 0 - 20200101T000000", "Backup/.IMG_0001.JPG(4).tmp", true},
      // A user name would have it acted on as that user ("Logon failure").
      {"smb://alice@dev-a/photos/Backup/.IMG_0001.JPG(2).tmp IMG_0001.JPG - 0", "Backup/.IMG_0001.JPG(2).tmp", true},
      // Longer than any line of the list (read only in part), and long but
      // short enough to read (never a name the backup writes).
      {backup + "." + std::string(100000, 'x') + ".tmp", "", true},
      {backup + "." + std::string(50000, 'y') + ".tmp", "", true},
  };
  m_beforeStart = [&] {
    std::string list;
    for (const Row& row : rows) {
      list += row.line + "\n";
      if (row.file.empty()) continue;
      boost::filesystem::create_directories(boost::filesystem::path(m_smbd->sharePath() + "/" + row.file).parent_path());
      writeFile(m_smbd->sharePath() + "/" + row.file, "was there: " + row.file);
    }
    writeFile(halvio::documentsDirectory() + "/backup-leftovers", list);
  };
  testing::internal::CaptureStderr();  // what reading the list logs
  start();
  const std::string read = testing::internal::GetCapturedStderr();
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << m_manager->lastError().message;
  for (const Row& row : rows) {
    if (row.file.empty()) continue;
    const std::string path = m_smbd->sharePath() + "/" + row.file;
    EXPECT_EQ(row.stays, boost::filesystem::exists(path)) << row.line;
    if (row.stays) {
      EXPECT_EQ("was there: " + row.file, readFile(path));
    }
  }
  EXPECT_EQ(100000u, backedUp("IMG_0001.JPG").size());
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG"}), BackupBed::recordedUploads());
  EXPECT_EQ(0u, m_manager->leftoverCount());
  EXPECT_FALSE(boost::filesystem::exists(halvio::documentsDirectory() + "/backup-leftovers")) << "the list is clean";
  // The garbage line and the longest went when the list was read.
  EXPECT_EQ(14, occurrences(log, "never touched")) << log;
  EXPECT_EQ(1, occurrences(log, "none of the account's devices")) << log;
  EXPECT_EQ(1, occurrences(log, ".IMG_0001.JPG(4).tmp on Home NAS is not the file the backup made")) << log;
  EXPECT_EQ(0, occurrences(log, "Logon failure")) << log;
  // What the log quotes of a line is cut, saying how much was left out.
  std::istringstream lines(read + log);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
  EXPECT_EQ(1, occurrences(read, "xxx... (99731 more bytes)")) << read.substr(0, 3000);
  EXPECT_EQ(1, occurrences(log, "yyy... (49731 more bytes)")) << log.substr(0, 3000);

  // Dropped once: the next upload logs none of them again.
  m_library->add("IMG_0002.JPG", 1600000001, "second");
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted, [&] { m_manager->rescan(); }, log));
  EXPECT_EQ(0, occurrences(log, "never touched")) << log;
  EXPECT_EQ("second", backedUp("IMG_0002.JPG"));
}

// An upload whose temporary file cannot be named in the list first does not
// start: nothing is made on the device, and the error says why. Once the
// list can be written the backup goes on.
TEST_F(SmbPhotoUploadTest, AnUploadTheListCannotNameDoesNotStartAndSaysWhy) {
  m_library->add("IMG_0001.JPG", 1600000000, "photo");
  const std::string blocker = halvio::documentsDirectory() + "/backup-leftovers.new";
  m_beforeStart = [&] { boost::filesystem::create_directories(blocker); };  // the list's own temporary file
  start();
  backUpUntil(S::Error);
  const Error error = m_manager->lastError();
  EXPECT_EQ(1, error.type);
  EXPECT_EQ("The backup cannot keep its list of uploads under way (" + blocker +
                ": Is a directory), so it does not upload IMG_0001.JPG",
            error.message);
  EXPECT_TRUE(namesIn(m_folder).empty());
  EXPECT_TRUE(BackupBed::recordedUploads().empty());

  boost::filesystem::remove(blocker);
  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << m_manager->lastError().message;
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG"}), namesIn(m_folder));
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

std::string backupUrlOf(const std::string& name) { return std::string(BackupBed::kBackupUrl) + "/" + name; }

// Wherever the backup finds a name it means to write taken, and no entry of
// its own says why, the file under it is read back: the photo's own bytes
// are recorded as backed up and nothing is sent; other bytes, of the
// photo's size too, stay, and the photo goes to the next free name.
TEST_F(SmbPhotoUploadTest, ATakenNameIsReadBackAndOnlyThePhotosOwnBytesCountAsBackedUp) {
  struct Row {
    std::string photo;
    std::vector<std::pair<std::string, bool>> taken;  // names in the folder; true: they hold the photo's bytes
    std::string stored;                               // where the photo goes; "" when nothing is sent
  };
  const std::vector<Row> rows = {
      {"IMG_0001.JPG", {{"IMG_0001.JPG", true}}, ""},
      {"IMG_0002.JPG", {{"IMG_0002.JPG", false}}, "IMG_0002 (1).JPG"},
      {"IMG_0003.JPG", {{"IMG_0003.JPG", false}, {"IMG_0003 (1).JPG", true}}, ""},
      {"IMG_0004.JPG", {{"IMG_0004.JPG", false}, {"IMG_0004 (1).JPG", false}}, "IMG_0004 (2).JPG"},
  };
  std::map<std::string, std::string> before;  // name -> bytes on the share before the backup
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string bytes = randomBytes(200000, 40 + i);
    m_library->add(rows[i].photo, 1600000000 + i, bytes);
    for (const auto& [name, same] : rows[i].taken) {
      std::string other = bytes;  // another photo of exactly its size, one byte apart at its end
      other.back() = static_cast<char>(other.back() ^ 0x5A);
      before[name] = same ? bytes : other;
    }
  }
  m_beforeStart = [&] {
    for (const auto& [name, bytes] : before) writeFile(m_folder + "/" + name, bytes);
  };
  start();
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << m_manager->lastError().message;
  std::vector<std::string> expected;
  for (const auto& [name, bytes] : before) {
    expected.push_back(name);
    EXPECT_TRUE(backedUp(name) == bytes) << name << " as it was";
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].stored.empty()) continue;
    expected.push_back(rows[i].stored);
    EXPECT_EQ(200000u, backedUp(rows[i].stored).size()) << rows[i].photo;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, namesIn(m_folder)) << "nothing sent twice, nothing written over, no temporary file";
  EXPECT_EQ(4u, BackupBed::recordedUploads().size());
  EXPECT_EQ(2, occurrences(log, "already (the same bytes); recorded as backed up, nothing sent")) << log;
}

// The journey of the issue: a data folder restored from a copy made before
// the last photos went up holds no record of them; the device has them. The
// backup records them from the device's bytes and sends nothing again.
TEST_F(SmbPhotoUploadTest, ADataFolderRestoredFromACopySendsNoPhotoAgain) {
  for (unsigned i = 1; i <= 2; ++i) m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, randomBytes(150000, i));
  start();
  backUpUntil(S::BackupCompleted);
  const std::string database = halvio::documentsDirectory() + "/halvio.db";
  const std::string copy = readFile(database);
  for (unsigned i = 3; i <= 4; ++i) m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, randomBytes(150000, i));
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  const std::vector<std::string> all = {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"};
  ASSERT_EQ(all, namesIn(m_folder));

  writeFile(database, copy);  // the copy put back
  ASSERT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}), BackupBed::recordedUploads());
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted, [&] { m_manager->rescan(); }, log));
  EXPECT_EQ(all, namesIn(m_folder)) << "no photo sent again under a new name";
  EXPECT_EQ(all, BackupBed::recordedUploads());
  EXPECT_EQ(0u, m_manager->toUploadCount());
  EXPECT_EQ(2, occurrences(log, "recorded as backed up, nothing sent")) << log;
}

// A name taken while the photo is written: another client's file stays and
// the photo takes the next number; the photo's own bytes there (another
// client of the same photos) are the photo backed up, and the temporary file
// goes.
TEST_F(SmbPhotoUploadTest, ANameTakenWhileThePhotoIsWrittenIsReadBackNeverOverwritten) {
  struct Row {
    std::string photo;
    bool sameBytes;
    std::vector<std::string> names;  // the folder afterwards
  };
  const std::vector<Row> rows = {
      {"IMG_0001.JPG", false, {"IMG_0001 (1).JPG", "IMG_0001.JPG"}},
      {"IMG_0002.JPG", true, {"IMG_0002.JPG"}},
  };
  std::map<std::string, std::string> photos;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    photos[rows[i].photo] = randomBytes(200000, 7 + i);
    m_library->add(rows[i].photo, 1600000000 + i, photos[rows[i].photo]);
  }
  start();
  std::mutex mutex;
  std::set<std::string> intruded;
  boost::signals2::scoped_connection intruder = m_manager->uploadProgress.connect(
      [&](BackupManager&, AssetPtr photo, float) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!intruded.insert(photo->name()).second) return;
        for (const Row& row : rows) {
          if (row.photo != photo->name()) continue;
          std::string bytes = photos[row.photo];
          if (!row.sameBytes) bytes.back() = static_cast<char>(bytes.back() ^ 1);  // the same size, not the photo
          writeFile(m_folder + "/" + row.photo, bytes);
        }
      });
  backUpUntil(S::BackupCompleted);
  std::vector<std::string> expected;
  for (const Row& row : rows) expected.insert(expected.end(), row.names.begin(), row.names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, namesIn(m_folder)) << "no temporary file either";
  EXPECT_FALSE(backedUp("IMG_0001.JPG") == photos["IMG_0001.JPG"]) << "the other client's file stays";
  EXPECT_TRUE(backedUp("IMG_0001 (1).JPG") == photos["IMG_0001.JPG"]);
  EXPECT_TRUE(backedUp("IMG_0002.JPG") == photos["IMG_0002.JPG"]);
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}), BackupBed::recordedUploads());
  EXPECT_EQ(0u, m_manager->leftoverCount());
}

// An entry of the list whose rename a kill cut short (the temporary file
// gone, the final name in the list): the file under the final name is the
// photo only when it holds the photo's bytes; a file of the photo's size
// with other bytes (another client, a device that lies) stays, and the photo
// goes up under the next free name.
TEST_F(SmbPhotoUploadTest, AFinalNameInTheListCountsOnlyWhenItHoldsThePhotosBytes) {
  const std::string hostile = randomBytes(120000, 61);
  const std::string same = randomBytes(130000, 62);
  m_library->add("HOSTILE.JPG", 1600000000, hostile);
  m_library->add("SAME.JPG", 1600000001, same);
  std::string lie = hostile;
  lie[0] = static_cast<char>(lie[0] ^ 0x7F);  // exactly its size
  m_beforeStart = [&] {
    writeFile(m_folder + "/HOSTILE.JPG", lie);
    writeFile(m_folder + "/SAME.JPG", same);
    writeFile(halvio::documentsDirectory() + "/backup-leftovers",
              backupUrlOf(".HOSTILE.JPG.tmp") + " HOSTILE.JPG 20200913T122640 120000 " + backupUrlOf("HOSTILE.JPG") +
                  " 20240517T101112.345678\n" + backupUrlOf(".SAME.JPG.tmp") + " SAME.JPG 20200913T122641 130000 " +
                  backupUrlOf("SAME.JPG") + " 20240517T101112.345678\n");
  };
  start();
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << m_manager->lastError().message;
  EXPECT_EQ((std::vector<std::string>{"HOSTILE (1).JPG", "HOSTILE.JPG", "SAME.JPG"}), namesIn(m_folder));
  EXPECT_TRUE(backedUp("HOSTILE.JPG") == lie) << "the other file stays as it was";
  EXPECT_TRUE(backedUp("HOSTILE (1).JPG") == hostile) << "the photo went up";
  EXPECT_TRUE(backedUp("SAME.JPG") == same);
  EXPECT_EQ((std::vector<std::string>{"HOSTILE.JPG", "SAME.JPG"}), BackupBed::recordedUploads());
  EXPECT_EQ(0, occurrences(log, "HOSTILE.JPG was on")) << log;
  EXPECT_EQ(1, occurrences(log, "SAME.JPG was on Home NAS as SAME.JPG already (the same bytes)")) << log;
  EXPECT_EQ(0u, m_manager->leftoverCount());
}

// Entries of the list whose photos are recorded as backed up: a file under
// their temporary name is removed only when it is the file the upload made
// (the creation time the entry carries; the photo went up elsewhere since);
// a fresh file another client made under that name is never touched, and the
// entry goes.
TEST_F(SmbPhotoUploadTest, AnEntryOfARecordedPhotoRemovesOnlyTheFileItsUploadMade) {
  m_library->add("IMG_0100.JPG", 1600000000, "a photo to back up");
  start();
  struct Row {
    const char* photo;
    const char* made;  // what the entry says of the file: "none", "its own", "another"
    bool removed;
  };
  const std::vector<Row> rows = {
      {"OLD_0001.JPG", "none", false},     // another client's upload in progress
      {"OLD_0002.JPG", "another", false},  // made since by another client
      {"OLD_0003.JPG", "its own", true},   // the upload's own, left when its device went away
  };
  {
    DbHelper db(nullptr);
    for (const Row& row : rows) db.addUploadedPhoto(PhotoRecord{row.photo, boost::posix_time::from_time_t(1600000000)});
  }
  for (const Row& row : rows) {
    const std::string temporary = std::string(".") + row.photo + ".tmp";
    writeFile(m_folder + "/" + temporary, "in progress");
    com_tobrant::SMBFile file = remote(temporary);
    ASSERT_TRUE(file.exists());
    backup::LeftoverEntry entry;
    entry.temporaryUrl = backupUrlOf(temporary);
    entry.photo = row.photo;
    if (std::string(row.made) == "its own") entry.created = file.created();
    if (std::string(row.made) == "another") entry.created = file.created() - boost::posix_time::seconds(30);
    ASSERT_EQ("", m_manager->listLeftover(entry));
  }
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << m_manager->lastError().message;
  for (const Row& row : rows) {
    const std::string temporary = std::string(".") + row.photo + ".tmp";
    EXPECT_EQ(!row.removed, boost::filesystem::exists(m_folder + "/" + temporary)) << row.photo << " " << row.made;
    if (!row.removed) {
      EXPECT_EQ("in progress", backedUp(temporary));
    }
  }
  EXPECT_EQ(1, occurrences(log, "is not the file the backup made")) << log;
  // The entry that cannot say which file it made goes untouched.
  EXPECT_EQ(1, occurrences(log, "never touched: it does not say when the device made its file")) << log;
  EXPECT_EQ(0u, m_manager->leftoverCount()) << "every entry settled";
  EXPECT_EQ("a photo to back up", backedUp("IMG_0100.JPG"));
}

// A file a line of either list of work under way names is never one of the
// backup's stale leftovers, whatever its name and age: a Replace of the
// upload screen cut short in the backup folder left the user's IMG_0001.JPG
// moved aside under the backup's temporary name of that photo (the form an
// earlier version moved files aside to), three days old, and the next run's
// sweep must leave it to the upload's settle. A file of the aside form a
// replace uses now is no temporary name of anyone's. A stale temporary no
// line names goes as before.
TEST_F(SmbPhotoUploadTest, TheStaleSweepLeavesEveryFileALineOfEitherListNames) {
  const std::time_t threeDaysAgo = std::time(nullptr) - 3 * 24 * 3600;
  for (const char* photo : {"IMG_0001.JPG", "IMG_0002.JPG"})
    m_library->add(photo, 1600000000, std::string("photo ") + photo);
  m_beforeStart = [&] {
    writeFileModifiedAt(m_folder + "/.IMG_0001.JPG(1).tmp", "the user's IMG_0001.JPG", threeDaysAgo);
    writeFileModifiedAt(m_folder + "/.IMG_0002.JPG.aside", "the user's IMG_0002.JPG", threeDaysAgo);
    writeFileModifiedAt(m_folder + "/.IMG_0002.JPG.tmp", "an interrupted upload", threeDaysAgo);
  };
  start();
  // The upload screen's line of the file it moved aside (its device, its
  // folder, its exact name, the time the device made it).
  com_tobrant::SMBFile aside = remote(".IMG_0001.JPG(1).tmp");
  ASSERT_TRUE(aside.exists());
  backup::LeftoverEntry line;
  line.temporaryUrl = backupUrlOf(".IMG_0001.JPG(1).tmp");
  line.photo = "IMG_0001.JPG";
  line.size = aside.size();
  line.finalUrl = backupUrlOf("IMG_0001.JPG");
  line.created = aside.created();
  ASSERT_EQ("", backup::writeLeftoverFile(backup::uploadListFile(), {line}, backup::ListWrite::NamesNewFile));
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ("the user's IMG_0001.JPG", backedUp(".IMG_0001.JPG(1).tmp")) << "a line names it";
  EXPECT_EQ("the user's IMG_0002.JPG", backedUp(".IMG_0002.JPG.aside"));
  EXPECT_FALSE(boost::filesystem::exists(m_folder + "/.IMG_0002.JPG.tmp")) << "no line names it: stale";
  EXPECT_EQ("photo IMG_0001.JPG", backedUp("IMG_0001.JPG"));
  EXPECT_EQ("photo IMG_0002.JPG", backedUp("IMG_0002.JPG"));
}

// A photo renamed to its final name but still hidden when the process died
// is made visible by its line once its device answers, though another
// backup folder is chosen since: the line is never dropped with the photo
// hidden for good.
TEST_F(SmbPhotoUploadTest, ARenamedPhotoIsMadeVisibleWhereverTheBackupFolderIsNow) {
  m_library->add("IMG_0200.JPG", 1600000000, "photo IMG_0200.JPG");
  m_beforeStart = [&] { ASSERT_EQ(0, ::mkdir((m_smbd->sharePath() + "/Old backup").c_str(), 0777)); };
  start();
  const std::string oldFolder = "smb://dev-a/photos/Old%20backup/";
  const std::string url = std::string("smb://") + Bed::kSmbUser + ":" + Bed::kPassword + "@" + Bed::kDeviceAddress +
                          "/photos/Old%20backup/IMG_0200.JPG";
  com_tobrant::SMBFile made(url.c_str(), false);
  made.setAttributes(backup::kHiddenAttribute);
  made.ntCreate(com_tobrant::nt_create::kGenericWrite, com_tobrant::nt_create::kShareRead,
                com_tobrant::nt_create::kFileCreate);
  made.close();
  writeFile(m_smbd->sharePath() + "/Old backup/IMG_0200.JPG", "photo IMG_0200.JPG");
  {
    com_tobrant::SMBFile hidden(url.c_str(), false);
    ASSERT_TRUE(hidden.exists());
    ASSERT_TRUE(hidden.attributes() & backup::kHiddenAttribute);
  }
  backup::LeftoverEntry entry;
  entry.temporaryUrl = oldFolder + ".IMG_0200.JPG.tmp";
  entry.photo = "IMG_0200.JPG";
  entry.size = 18;
  entry.finalUrl = oldFolder + "IMG_0200.JPG";
  entry.created = made.created();
  ASSERT_EQ("", m_manager->listLeftover(entry));
  backUpUntil(S::BackupCompleted);
  com_tobrant::SMBFile shown(url.c_str(), false);
  ASSERT_TRUE(shown.exists());
  EXPECT_FALSE(shown.attributes() & backup::kHiddenAttribute) << std::hex << shown.attributes();
  EXPECT_EQ(0u, m_manager->leftoverCount());
  EXPECT_EQ("photo IMG_0200.JPG", backedUp("IMG_0200.JPG")) << "the photo goes to the folder of now too";
}

// A photo deleted from the photo folder while it is uploaded (before its
// bytes are read, or while they are written): nothing of it stays on the
// device, the log says what happened, and the backup goes on with the rest;
// it is no failure of the backup.
TEST_F(SmbPhotoUploadTest, APhotoDeletedWhileItIsUploadedLeavesNothingAndTheBackupGoesOn) {
  TempDir pictures("h82deleted");
  for (const char* name : {"DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG"})
    writeFileModifiedAt(pictures.path() + "/" + name, randomBytes(400000, name[7]), 1600000000);
  LinuxPhotoLibrary::Settings settings;
  settings.folder = pictures.path();
  start(std::make_shared<LinuxPhotoLibrary>(settings));
  boost::signals2::scoped_connection beforeRead = m_manager->uploadStarted.connect([&](BackupManager&, AssetPtr photo) {
    if (photo->name() == "DSC_0001.JPG") ::unlink((pictures.path() + "/DSC_0001.JPG").c_str());
  });
  std::atomic<bool> deleted{false};
  boost::signals2::scoped_connection whileWritten =
      m_manager->uploadProgress.connect([&](BackupManager&, AssetPtr photo, float) {
        if (photo->name() == "DSC_0002.JPG" && !deleted.exchange(true))
          ::unlink((pictures.path() + "/DSC_0002.JPG").c_str());
      });
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << ::testing::PrintToString(m_recorder->states()) << " " << m_manager->lastError().message;
  EXPECT_EQ((std::vector<std::string>{"DSC_0003.JPG"}), namesIn(m_folder)) << "nothing of the deleted photos";
  EXPECT_EQ((std::vector<std::string>{"DSC_0003.JPG"}), BackupBed::recordedUploads());
  for (const char* name : {"DSC_0001.JPG", "DSC_0002.JPG"}) {
    EXPECT_EQ(1, occurrences(log, std::string("The photo ") + name +
                                      " was deleted or moved while it was uploaded (No such file or directory); "
                                      "nothing of it is kept on Home NAS"))
        << log;
  }
  EXPECT_EQ(0, occurrences(log, "it will be uploaded again")) << log;
  // (The state the backup was turned on in is announced first.)
  const std::vector<int> states = m_recorder->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), S::Error)) << "no failure";
  EXPECT_EQ(states.end(), std::find(states.begin() + 1, states.end(), S::BackupDisabled)) << "the backup stays on";
}

// An entry the device refuses to act on stays for a later answer, and the
// log names the file and the device with the cause (a refusal alone, "Logon
// failure", says nothing of where).
TEST_F(SmbPhotoUploadTest, AnEntryTheDeviceRefusesStaysAndItsFailureNamesTheFileAndTheDevice) {
  m_library->add("IMG_0001.JPG", 1600000000, "photo");
  start();
  backup::LeftoverEntry entry;
  entry.temporaryUrl = "smb://dev-a/no-such-share/Backup/.IMG_0001.JPG(3).tmp";
  entry.photo = "IMG_0001.JPG";
  entry.created = boost::posix_time::from_iso_string("20240517T101112.345678");
  ASSERT_EQ("", m_manager->listLeftover(entry));
  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log));
  EXPECT_EQ(1u, m_manager->leftoverCount());
  EXPECT_EQ(1, occurrences(log, "Backup: cannot settle .IMG_0001.JPG(3).tmp on Home NAS (an upload of IMG_0001.JPG "
                                "that did not end) yet: "))
      << log;
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// An entry on another device than the backup's waits for that device to
// answer anyone (the backup never connects it for that), then its file
// goes. The second device of the account, "dev-b", is served by the same
// smbd.
TEST_F(SmbPhotoUploadTest, AnEntryOnAnotherDeviceWaitsForThatDeviceToAnswer) {
  CloudDevice second;
  second.username = "dev-b";
  second.alias = "Away NAS";
  second.model = "NX200";
  second.id = "c2";
  second.serial = "SN0001";  // the HTTP side of the one address
  second.smbUsername = Bed::kSmbUser;
  second.withSmbUsername = true;
  second.owner = "alice";
  second.links = {{Bed::kDeviceAddress, "up"}};
  m_bed.cloud().addDevice(second);
  m_library->add("IMG_0001.JPG", 1600000000, "photo");
  start();
  const boost::shared_ptr<Device> away = m_model->findDevice("dev-b");
  ASSERT_TRUE(away);
  ASSERT_FALSE(away->isConnected());
  writeFile(m_folder + "/.IMG_0009.JPG.tmp", "half written");
  com_tobrant::SMBFile made = remote(".IMG_0009.JPG.tmp");
  ASSERT_TRUE(made.exists());
  backup::LeftoverEntry entry;
  entry.temporaryUrl = "smb://dev-b/photos/Backup/.IMG_0009.JPG.tmp";
  entry.photo = "IMG_0009.JPG";
  entry.created = made.created();
  ASSERT_EQ("", m_manager->listLeftover(entry));

  // The backup works with dev-a: the entry on dev-b is not acted on.
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(1u, m_manager->leftoverCount());
  EXPECT_TRUE(boost::filesystem::exists(m_folder + "/.IMG_0009.JPG.tmp"));
  EXPECT_FALSE(away->isConnected()) << "never connected for it";

  // dev-b answers someone else (its share list): its entry is settled.
  ASSERT_TRUE(away->connect(true) || away->isConnected());
  { LockedShares ignored = away->shares(true); }
  ASSERT_TRUE(eventually([&] { return m_manager->leftoverCount() == 0; }));
  EXPECT_FALSE(boost::filesystem::exists(m_folder + "/.IMG_0009.JPG.tmp"));
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG"}), namesIn(m_folder));
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// What an upload left on a share with its own user (the account's user is
// refused there) is settled with that share's credentials, which the Model
// keeps for it: a temporary file outside the backup folder goes.
TEST_F(SmbPhotoUploadTest, AnEntryOnAShareWithItsOwnUserIsSettledWithTheSharesCredentials) {
  m_options.extraShares = {SmbdShare{"Private", {}, false, {"valid users = nobody", "force user = root"}}};
  m_options.extraUsers = {SmbdUser{"carol", "nobody", "carol-pw"}};
  m_library->add("IMG_0001.JPG", 1600000000, randomBytes(1000, 1));
  const std::string temporary = ".IMG_0001.JPG.tmp";
  m_beforeStart = [&] {
    boost::filesystem::create_directories(m_smbd->sharePath("Private") + "/Old");
    writeFile(m_smbd->sharePath("Private") + "/Old/" + temporary, "half an upload");
  };
  start();
  const boost::shared_ptr<Device> device = m_model->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->connect(true) || device->isConnected());
  { LockedShares refresh = device->shares(true); }
  ASSERT_TRUE(eventually([&] { return device->lockShare("Private").second != nullptr; })) << device->sharesError();
  device->lockShare("Private")->setCredentials("carol", "carol-pw");
  // The entry as the upload wrote it: its file by the time the device made it.
  com_tobrant::SMBFile file((std::string("smb://carol:carol-pw@") + Bed::kDeviceAddress + "/Private/Old/" + temporary).c_str(), false);
  const std::shared_ptr<com_tobrant::SMBFile> listed = halvio::backup::listedExactly(file);
  ASSERT_TRUE(listed);
  halvio::backup::LeftoverEntry entry;
  entry.temporaryUrl = std::string("smb://") + Bed::kDeviceId + "/Private/Old/" + temporary;
  entry.photo = "IMG_0001.JPG";
  entry.date = boost::posix_time::from_time_t(1600000000);
  entry.size = 1000;
  entry.created = listed->created();
  ASSERT_EQ("", m_manager->listLeftover(entry));

  std::string log;
  ASSERT_TRUE(m_recorder->settlesIn(
      S::BackupCompleted, [&] { m_manager->setBackupUrl(BackupBed::kBackupUrl, false); }, log))
      << m_manager->lastError().message;
  EXPECT_EQ(0u, m_manager->leftoverCount()) << log;
  EXPECT_FALSE(boost::filesystem::exists(m_smbd->sharePath("Private") + "/Old/" + temporary)) << log;
  EXPECT_EQ(0, occurrences(log, "Logon failure")) << log;
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// The backup turned off while a photo goes up ends the try in silence: no
// failure is shown (no Error state) or logged afterwards, whatever the
// device does meanwhile, and the photo is not put in place once the backup no
// longer wants it. Each row turns it off at one moment of the upload: the
// photo whole on the device, its rename not taken yet (its temporary file
// goes, and its entry); after its first bytes, the device then cut off
// under it (as a device that froze and came back reset), the upload going on
// as if still wanted until the broken link fails it: its temporary file and
// its entry stay, settled as any leftover when the backup next reaches the
// device.
struct TurnedOffRow {
  const char* name;
  bool cutOff;  // else: off once the photo is whole
};

void PrintTo(const TurnedOffRow& row, std::ostream* out) { *out << row.name; }

class TurnedOffDuringAnUpload : public SmbPhotoUploadTest, public ::testing::WithParamInterface<TurnedOffRow> {};

TEST_P(TurnedOffDuringAnUpload, ShowsNoFailureAndPutsNothingInPlace) {
  const bool cutOff = GetParam().cutOff;
  m_library->add("IMG_0300.JPG", 1600000000, randomBytes(cutOff ? 4 << 20 : 300000, 7));
  auto turnedOff = std::make_shared<std::atomic<bool>>(false);
  auto stepEnded = std::make_shared<WaitedFlag>();
  BackupManager::Settings settings;
  // The real upload, which says when it has ended (however it ended).
  settings.uploadStep = [this, cutOff, turnedOff, stepEnded](BackupManager& manager, const AssetPtr& photo,
                                                              const std::string& url,
                                                              const BackupManager::ProgressReporter& progress) {
    struct Ended {
      WaitedFlag& flag;
      ~Ended() { flag.set(); }
    } ended{*stepEnded};
    const BackupManager::ProgressReporter stillWanted = [&](std::uint64_t written, std::uint64_t total) {
      if (!cutOff) return progress(written, total);
      if (*turnedOff) return true;  // goes on over the broken link, which fails it
      if (written == 0) return progress(written, total);
      *turnedOff = true;
      m_manager->setBackupUrl("", false);
      killSmbdSessions(m_smbd->pid());
      return true;
    };
    return halvio::backup::uploadPhotoOverSmb(manager, photo, url, stillWanted);
  };
  if (!cutOff) {
    settings.uploadPoint = [this, turnedOff](BackupManager::UploadPoint point) {
      if (point != BackupManager::UploadPoint::Whole || *turnedOff) return;
      *turnedOff = true;
      m_manager->setBackupUrl("", false);
    };
  }
  start(nullptr, settings);
  if (HasFatalFailure()) return;
  // What the program logs from the turn-on to the end of the upload.
  testing::internal::CaptureStderr();
  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  const bool ended = stepEnded->waitFor(std::chrono::seconds(30));
  // Whatever the ended upload announced has come: the state stays off.
  const bool settled = m_recorder->settlesIn(S::BackupDisabled);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the upload did not end";
  ASSERT_TRUE(settled) << ::testing::PrintToString(m_recorder->states());
  ASSERT_TRUE(*turnedOff);
  const std::vector<int> states = m_recorder->states();
  EXPECT_EQ(std::find(states.begin(), states.end(), S::Error), states.end()) << ::testing::PrintToString(states);
  EXPECT_EQ(m_manager->lastFailure().type, 0);
  EXPECT_EQ(log.find("Backup: failed"), std::string::npos) << log;
  EXPECT_TRUE(BackupBed::recordedUploads().empty());
  const std::vector<std::string> left = namesIn(m_folder);
  EXPECT_EQ(std::find(left.begin(), left.end(), "IMG_0300.JPG"), left.end()) << "not put in place";
  if (!cutOff) {
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(m_manager->leftoverCount(), 0u);
    return;
  }
  // The device could not be asked to remove it: listed, it goes when the
  // backup reaches the device again, and the photo goes up whole.
  EXPECT_EQ(left, std::vector<std::string>{".IMG_0300.JPG.tmp"});
  EXPECT_EQ(m_manager->leftoverCount(), 1u);
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(namesIn(m_folder), std::vector<std::string>{"IMG_0300.JPG"});
  EXPECT_EQ(m_manager->leftoverCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Moments, TurnedOffDuringAnUpload,
                         ::testing::Values(TurnedOffRow{"OffOnceThePhotoIsWhole", false},
                                           TurnedOffRow{"OffThenTheDeviceCutOffUnderTheUpload", true}),
                         [](const ::testing::TestParamInfo<TurnedOffRow>& row) { return std::string(row.param.name); });

// A connect of the device under way when a try of the backup begins (a
// folder screen asked for it) is the try's connect too: when it fails, the
// try fails with its cause and asks for no second one at once; one check of
// the device per failure, whoever asked first. Each row: who asks first.
TEST_F(SmbPhotoUploadTest, ABackupTryAndAScreenAskingTogetherConnectTheDeviceOnce) {
  // Counts the connect actions; the first is held until released, then
  // fails as a device that did not answer.
  class Counting : public DeviceConnector {
   public:
    explicit Counting(boost::shared_ptr<DeviceConnector> then) : m_then(std::move(then)) {}
    std::int32_t connect(Device& device, std::string& address) override {
      {
        std::unique_lock<std::mutex> lock(mutex);
        const int mine = ++calls;
        changed.notify_all();
        if (mine == 1) {
          changed.wait(lock, [&] { return released; });
          throw std::runtime_error("dev-a cannot be reached: it does not answer (held by the test)");
        }
      }
      return m_then->connect(device, address);
    }
    void disconnect(Device& device) override { m_then->disconnect(device); }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;

   private:
    boost::shared_ptr<DeviceConnector> m_then;
  };
  struct Row {
    const char* name;
    bool screenFirst;
  };
  const Row rows[] = {{"a folder screen asks first", true}, {"the backup asks first", false}};
  m_library->add("IMG_0400.JPG", 1600000000, randomBytes(1000, 4));
  start();
  if (HasFatalFailure()) return;
  const boost::shared_ptr<Device> device = m_model->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(device);
  const boost::shared_ptr<DeviceConnector> real = DeviceConnector::installed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_manager->setBackupUrl("", false);
    ASSERT_TRUE(m_recorder->settlesIn(S::BackupDisabled));
    if (device->isConnected()) device->disconnect(true);
    ASSERT_TRUE(eventually([&] { return device->state() == Device::Disconnected; }));
    auto counting = boost::make_shared<Counting>(real);
    DeviceConnector::install(counting);
    const auto held = [&] {
      std::unique_lock<std::mutex> lock(counting->mutex);
      return counting->changed.wait_for(lock, std::chrono::seconds(15), [&] { return counting->calls >= 1; });
    };
    m_recorder->clear();
    if (row.screenFirst) {
      ASSERT_TRUE(device->connect(false));  // as a folder screen asks
      ASSERT_TRUE(held());
      m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
      ASSERT_TRUE(eventually([&] {
        const std::vector<int> states = m_recorder->states();
        return std::find(states.begin(), states.end(), S::ConnectingToDevice) != states.end();
      }));
    } else {
      m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
      ASSERT_TRUE(held());
      EXPECT_FALSE(device->connect(false)) << "a screen asking now joins the connect under way";
    }
    {
      std::lock_guard<std::mutex> lock(counting->mutex);
      counting->released = true;
    }
    counting->changed.notify_all();
    ASSERT_TRUE(m_recorder->settlesIn(S::Error)) << ::testing::PrintToString(m_recorder->states());
    EXPECT_NE(m_manager->lastError().message.find("held by the test"), std::string::npos)
        << m_manager->lastError().message;
    {
      std::lock_guard<std::mutex> lock(counting->mutex);
      EXPECT_EQ(counting->calls, 1) << "one connect for both askers";
    }
    DeviceConnector::install(real);
  }
  // Asked again, the device connects and the photo goes up.
  backUpUntil(S::BackupCompleted);
  EXPECT_EQ(namesIn(m_folder), std::vector<std::string>{"IMG_0400.JPG"});
}

}  // namespace
}  // namespace halvio::test
