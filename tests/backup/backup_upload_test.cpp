// Uploading the photos: their order and the signals around each, the record
// per user, how the outcome of one upload becomes the manager's state and
// what retry does then, the uploader hook, a sign-out during an upload, and
// the ordered end with the Model. The upload of one photo is the scripted
// step of backup_bed.h.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

#include "backup/assets_loader.h"
#include "backup_bed.h"
#include "platform/paths.h"
#include "smb/smb_error.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;

class BackupUpload : public ::testing::Test {
 protected:
  bool announced(const std::string& event) {
    const std::vector<std::string> events = bed.recorder->events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  BackupBed bed;
};

TEST_F(BackupUpload, PhotosGoInByteOrderOfNamesEachAnnouncedAndRecordedForTheUser) {
  bed.library->add("img_1.jpg", 1600000000, "lower case sorts after");
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));

  const std::vector<std::string> order{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "img_1.jpg"};
  EXPECT_EQ(order, bed.upload.uploaded());
  EXPECT_EQ((std::vector<std::string>{"first photo", "second photo", "third photo", "lower case sorts after"}),
            bed.upload.bytes());
  EXPECT_EQ(std::vector<std::string>(4, BackupBed::kBackupUrl), bed.upload.urls());
  EXPECT_EQ(order, BackupBed::recordedUploads());
  EXPECT_EQ(4u, manager.uploadedAssets().size());

  // The old photo's end, the new photo's start, then the state (one switch).
  const std::vector<std::string> expected{
      "state 1",     "assets 0/4",  // the scan (both maps were empty)
      "state 1",     "state 5",  "state 7",  // connect: the current state announced again first
      "started IMG_0001.JPG", "state 6", "assets 1/3",
      "finished IMG_0001.JPG ok", "started IMG_0002.JPG", "state 6", "assets 2/2",
      "finished IMG_0002.JPG ok", "started IMG_0003.JPG", "state 6", "assets 3/1",
      "finished IMG_0003.JPG ok", "started img_1.jpg", "state 6", "assets 4/0",
      "finished img_1.jpg ok", "state 7"};
  EXPECT_EQ(expected, bed.recorder->events());
  const std::vector<float> progress = bed.recorder->progress();
  ASSERT_EQ(8u, progress.size());  // 0 and 1 for each photo
  EXPECT_EQ(0.0f, progress[0]);
  EXPECT_EQ(1.0f, progress[1]);

  // Another user has uploaded nothing: everything is to be uploaded again.
  bed.recorder->clear();
  {
    DbHelper db(nullptr);
    db.setActiveUser("bob", "bob");
  }
  manager.setBackupUrl("", false);
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_TRUE(announced("assets 0/4"));

  // Back to the first user, with a photo gone from the library: its record
  // no longer counts.
  bed.recorder->clear();
  {
    DbHelper db(nullptr);
    db.setActiveUser("alice", "alice");
  }
  bed.library->remove("IMG_0002.JPG");
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_TRUE(announced("assets 3/0"));
  EXPECT_EQ(0u, manager.uploadedAssets().count("IMG_0002.JPG"));
}

TEST_F(BackupUpload, AnOutcomeBecomesTheStateAndRetryActsOnIt) {
  BackupManager& manager = bed.make();
  using com_tobrant::SMBError;
  namespace errc = boost::system::errc;
  struct Case {
    const char* what;
    ScriptedUpload::Outcome outcome;
    int state;
    Error error;
    int afterRetry;
    bool folderCleared;
  };
  const Case cases[] = {
      // The backup folder stays the user's choice whatever failed: once the
      // cause is gone, a retry goes on.
      {"no free space", [](const AssetPtr&) { return Error(2, 1, ""); }, S::Error, Error(2, 1, ""),
       S::BackupCompleted, false},
      {"no backup folder", [](const AssetPtr&) { return Error(2, 2, ""); }, S::Error, Error(2, 2, ""),
       S::BackupCompleted, false},
      {"an unknown condition", [](const AssetPtr&) { return Error(2, 4, ""); }, S::Error, Error(2, 4, ""), S::Error,
       false},
      // A refusal names the device, as the user knows it ("Logon failure"
      // alone says nothing of where).
      {"access denied",
       [](const AssetPtr&) -> Error { throw SMBError(0xC0000022, "Access denied"); }, S::Error,
       Error(3, 0xC0000022, "Home NAS: Access denied"), S::BackupCompleted, false},
      {"disk full over SMB",
       [](const AssetPtr&) -> Error { throw SMBError(0xC000007F, "Disk full"); }, S::Error,
       Error(3, 0xC000007F, "Home NAS: Disk full"), S::BackupCompleted, false},
      {"cancelled",
       [](const AssetPtr&) -> Error {
         throw boost::system::system_error(errc::make_error_code(errc::operation_canceled));
       },
       S::BackupDisabled, Error(0, 0, ""), S::BackupCompleted, false},
      {"a socket error",
       [](const AssetPtr&) -> Error {
         throw boost::system::system_error(errc::make_error_code(errc::connection_reset), "write");
       },
       // the device named, as the user knows it
       S::Error, Error(1, -1, "Home NAS: write: Connection reset by peer"), S::BackupCompleted, false},
      {"anything else", [](const AssetPtr&) -> Error { throw std::runtime_error("boom"); }, S::Error,
       Error(1, -1, "boom"), S::BackupCompleted, false},
      // Not a failure of the backup: the photo is left out until the next
      // scan, and the backup is done with the rest.
      {"the photo deleted while it was uploaded",
       [](const AssetPtr&) -> Error { throw PhotoGoneError("deleted"); }, S::BackupCompleted, Error(0, 0, ""),
       S::BackupCompleted, false},
  };
  int photo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new photo, known to the manager before the folder is set.
    manager.setBackupUrl("", false);
    ++photo;
    bed.library->add("P" + std::to_string(photo) + ".JPG", 1600000000 + photo, "photo");
    manager.rescan();
    ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
    const std::size_t recorded = BackupBed::recordedUploads().size();

    bed.upload.script(c.outcome);
    bed.recorder->clear();
    manager.setBackupUrl(BackupBed::kBackupUrl, false);
    ASSERT_TRUE(bed.recorder->settlesIn(c.state));
    const Error error = manager.lastError();
    EXPECT_EQ(c.error.type, error.type);
    EXPECT_EQ(c.error.code, error.code);
    EXPECT_EQ(c.error.message, error.message);
    EXPECT_EQ(recorded, BackupBed::recordedUploads().size());  // nothing recorded
    const std::vector<std::string> events = bed.recorder->events();
    EXPECT_EQ(1, std::count_if(events.begin(), events.end(), [](const std::string& e) {
                return e.compare(0, 9, "finished ") == 0 && e.size() > 7 && e.compare(e.size() - 7, 7, " failed") == 0;
              }));

    bed.upload.script(nullptr);
    bed.recorder->clear();
    manager.retry();
    if (c.afterRetry == S::Error) {  // nothing happens
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(bed.recorder->events().empty());
      EXPECT_EQ(S::Error, manager.state());
    } else {
      ASSERT_TRUE(bed.recorder->settlesIn(c.afterRetry));
    }
    EXPECT_EQ(c.folderCleared, manager.backupUrl().empty());
  }
}

// A failure that comes back at every retry (a device whose SMB server is
// down) is logged once; after a photo went up, the same failure is logged
// again.
TEST_F(BackupUpload, AFailureThatComesBackAtEveryRetryIsLoggedOnceUntilAPhotoGoesUp) {
  namespace errc = boost::system::errc;
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  const auto refused = [](const AssetPtr&) -> Error {
    throw boost::system::system_error(errc::make_error_code(errc::connection_refused), "connect");
  };
  // Each step: what the uploads do, what starts the manager, and how many
  // failures are logged.
  const struct {
    bool fail;
    bool newPhoto;
    int logged;
  } steps[] = {{true, false, 1}, {true, false, 0}, {true, false, 0}, {false, false, 0}, {true, true, 1}};
  int photo = 0;
  for (const auto& step : steps) {
    bed.upload.script(step.fail ? ScriptedUpload::Outcome(refused) : nullptr);
    if (step.newPhoto) {
      ++photo;
      bed.library->add("P" + std::to_string(photo) + ".JPG", 1600000100 + photo, "new");
    }
    std::string log;
    ASSERT_TRUE(bed.recorder->settlesIn(
        step.fail ? S::Error : S::BackupCompleted,
        [&] {
          if (manager.backupUrl().empty()) {
            manager.setBackupUrl(BackupBed::kBackupUrl, false);
          } else if (step.newPhoto) {
            manager.rescan();
          } else {
            manager.retry();
          }
        },
        log));
    EXPECT_EQ(occurrences(log, "Backup: failed"), step.logged) << log;
  }
}

// An uploader hook that takes every photo whose name does not start with
// "smb-" and finishes it on a thread of its own with the scripted error.
class ThreadedUploader : public BackupManager::Uploader {
 public:
  ~ThreadedUploader() {
    for (auto& t : m_threads) t.join();
  }
  bool uploadAsset(BackupManager&, const std::string& url, AssetPtr photo, AssetUploadCallback completion) override {
    if (photo->name().compare(0, 4, "smb-") == 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.push_back(photo->name() + " to " + url);
    const Error error = m_error;
    m_threads.emplace_back([completion, photo, error, this] {
      const bool more = completion(photo, error.type == 0 ? nullptr : &error);
      std::lock_guard<std::mutex> answerLock(m_mutex);
      answers.push_back(more);
    });
    return true;
  }
  void fail(const Error& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
  }
  // Copies taken under the lock: the completions run on their own threads.
  std::vector<std::string> takenNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return taken;
  }
  std::vector<bool> answersNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return answers;
  }

 private:
  std::vector<std::string> taken;
  std::vector<bool> answers;
  std::mutex m_mutex;
  Error m_error;
  std::vector<std::thread> m_threads;
};

TEST_F(BackupUpload, TheUploaderHookTakesOrDeclinesPhotos) {
  ThreadedUploader uploader;
  bed.library->add("a.jpg", 1600000001, "a");
  bed.library->add("b.jpg", 1600000002, "b");
  bed.library->add("smb-c.jpg", 1600000003, "c");
  // The photo declined by the hook waits in its SMB upload until the hook's
  // two have their answers: each answer then sees it still to go (without
  // the wait it may be uploaded before the second answer is read).
  bed.upload.hold();
  BackupManager& manager = bed.make();
  manager.setUploader(&uploader);
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.upload.waitUntilHeld());
  EXPECT_TRUE(eventually([&] { return uploader.answersNow().size() == 2; }));
  EXPECT_EQ((std::vector<bool>{true, true}), uploader.answersNow());  // photos remained after each
  bed.upload.release();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<std::string>{std::string("a.jpg to ") + BackupBed::kBackupUrl,
                                      std::string("b.jpg to ") + BackupBed::kBackupUrl}),
            uploader.takenNow());
  EXPECT_EQ((std::vector<std::string>{"smb-c.jpg"}), bed.upload.uploaded());  // declined: over SMB
  EXPECT_EQ((std::vector<std::string>{"a.jpg", "b.jpg", "smb-c.jpg"}), BackupBed::recordedUploads());

  // A refused upload: the hook's error is the state's; a retry keeps the folder.
  manager.setBackupUrl("", false);
  bed.library->add("d.jpg", 1600000004, "d");
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  uploader.fail(Error(4, 403, "403: forbidden"));
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  EXPECT_EQ(4, manager.lastError().type);
  EXPECT_EQ(403, manager.lastError().code);
  bed.recorder->clear();
  manager.retry();
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  EXPECT_EQ(403, manager.lastError().code);
  EXPECT_EQ(BackupBed::kBackupUrl, manager.backupUrl());
  manager.setBackupUrl("", false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));

  // With an uploader installed a sign-out leaves the state alone.
  bed.model->setState(ModelState::Logout);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(S::BackupDisabled, manager.state());
  manager.shutdown();  // before the uploader goes
}

TEST_F(BackupUpload, ASignOutDuringAnUploadCancelsItAndDisablesTheBackup) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.upload.hold();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.upload.waitUntilHeld());
  bed.recorder->clear();
  bed.model->setState(ModelState::Logout);
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  bed.upload.release();
  EXPECT_EQ((std::vector<std::string>{"finished IMG_0001.JPG failed", "state 0", "state 9"}), bed.recorder->events());
  EXPECT_TRUE(BackupBed::recordedUploads().empty());
  EXPECT_TRUE(bed.upload.uploaded().empty());
}

TEST_F(BackupUpload, TheModelEndsTheManagerInOrder) {
  // The manager the Model owns: made on first use, ended by the Model's end
  // while an upload runs and a scan is held.
  bed.addThreePhotos();
  BackupManager::Settings settings;
  settings.uploadStep = bed.upload.step();
  Model::setBackupManagerFactory([&]() { return BackupManager::create(bed.library, settings); });
  boost::shared_ptr<BackupManager> manager = BackupManager::of(*bed.model);  // rescans
  ASSERT_TRUE(eventually([&] { return manager->state() == S::BackupDisabled; }));
  bed.upload.hold();
  manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.upload.waitUntilHeld());

  Model::setBackupManagerFactory(nullptr);
  bed.feed.reset();
  bed.device.reset();
  Model::destroyInstance();  // reset, drain, join: returns once the upload has stopped
  EXPECT_FALSE(bed.upload.running());
  EXPECT_FALSE(bed.library->watched());
  EXPECT_TRUE(bed.upload.uploaded().empty());
  const S::Value last = manager->state();
  EXPECT_TRUE(last == S::Init || last == S::BackupDisabled) << last;
  manager->rescan();
  manager->setBackupUrl(BackupBed::kBackupUrl, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(last, manager->state());  // nothing runs any more
  bed.upload.release();
}

TEST_F(BackupUpload, ShutdownStopsAHeldScanWithoutReport) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.library->hold();
  manager.rescan();
  ASSERT_TRUE(bed.library->waitUntilHeld());
  manager.reset();
  manager.shutdown();  // the held listing is cancelled and its thread joined
  EXPECT_TRUE(manager.uploadedAssets().empty());
  const std::vector<std::string> events = bed.recorder->events();
  EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "assets 0/3"));
  EXPECT_EQ(S::Init, manager.state());
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// Before the account's device list is known (the devices stored by an
// earlier run, the service not asked yet: an offline start), a line naming
// a host the Model does not know stays: nothing is dropped on a guess.
TEST(BackupLeftovers, ALineOfAnUnknownHostStaysWhileTheDeviceListIsNotKnown) {
  BackupBed bed;
  ASSERT_FALSE(bed.model->deviceListKnown());
  writeFile(halvio::documentsDirectory() + "/backup-leftovers",
            "smb://dev-b/photos/Backup/.IMG_0007.JPG.tmp IMG_0007.JPG - 14 - 20200101T000000\n");
  BackupManager& manager = bed.make();
  EXPECT_EQ(1u, manager.removeLeftovers());
  EXPECT_EQ(1u, manager.leftoverCount());
}

}  // namespace
}  // namespace halvio::test
