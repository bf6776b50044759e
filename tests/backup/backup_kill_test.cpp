// The photo backup killed with SIGKILL at each moment of an upload, against
// the device's real smbd (NT1) on 127.0.0.2: a child process backs up three
// photos and is killed by a hook when the second upload reaches the moment;
// a second child starts the backup again on the same data folder. Whatever
// the moment, the device then holds each photo once, whole, under its own
// name, and no temporary file; the database records all three and the list
// of uploads under way is empty.
//
// Each step runs in a process of its own made by fork() from a test process
// that has started no thread (smbd is a child process), so nothing a thread
// held is left locked in the child.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "backup_test_support.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "support/forked_child.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;
using Point = BackupManager::UploadPoint;

constexpr unsigned kPhotos = 3;

std::string photoName(unsigned i) { return "IMG_000" + std::to_string(i) + ".JPG"; }
std::string photoBytes(unsigned i) { return randomBytes(300000 + 1000 * i, 70 + i); }  // several SMB writes

// The names in a local folder, sorted.
std::vector<std::string> namesOnTheShare(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupKillTest : public ::testing::Test {
 protected:
  using Bed = OnlineDeviceBed;

  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options = Bed::smbdOptions(SmbdShare{"photos", {}, false, {"store dos attributes = yes"}});
    m_smbd.reset(new SmbdServer(options));
    m_folder = m_smbd->sharePath() + "/Backup";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0777));
    m_smbd->start();
  }

  // In a child: signs in on the data folder home, makes the manager over the
  // three photos with settings and turns the backup on.
  static boost::shared_ptr<BackupManager> startBackup(Bed& bed, const std::string& home,
                                                      const BackupManager::Settings& settings) {
    ::setenv("HALVIO_HOME", home.c_str(), 1);  // the bed's own home is left unused
    Model* model = bed.signIn();
    if (model->state() != ModelState::Online) ::_exit(5);
    {
      DbHelper db(nullptr);
      db.setBackupUrl(BackupBed::kBackupUrl, "alice");
    }
    auto library = std::make_shared<FakePhotoLibrary>();
    for (unsigned i = 1; i <= kPhotos; ++i) library->add(photoName(i), 1600000000 + i, photoBytes(i));
    Model::setBackupManagerFactory([library, settings] { return BackupManager::create(library, settings); });
    boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
    if (!eventually([&] { return manager->state() == S::BackupDisabled; })) ::_exit(6);
    return manager;
  }

  std::unique_ptr<SmbdServer> m_smbd;
  std::string m_folder;
};

TEST_F(BackupKillTest, EachPhotoIsOnTheDeviceOnceAndNoTemporaryStaysWhereverTheProcessDied) {
  struct Row {
    const char* moment;
    std::optional<Point> point;  // none: while the temporary file is written
  };
  const std::vector<Row> rows = {
      {"the temporary file named in the list, not made yet", Point::TemporaryListed},
      {"while the temporary file is written", std::nullopt},
      {"the temporary file whole", Point::Whole},
      {"the final name in the list, the rename not taken", Point::RenameListed},
      {"the rename taken, the final file still hidden, nothing recorded", Point::Renamed},
      {"the photo recorded, its entry still in the list", Point::Recorded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    TempDir home("h75kill");
    ::setenv("HALVIO_HOME", home.path().c_str(), 1);
    for (const std::string& name : namesOnTheShare(m_folder)) boost::filesystem::remove(m_folder + "/" + name);

    const ChildEnd killed = inChild([&](const auto& say) {
      Bed bed;
      BackupManager::Settings settings;
      const std::string victim = photoName(2);
      std::string current;  // the photo being uploaded, on the task worker
      BackupManager* self = nullptr;
      settings.uploadPoint = [&](Point point) {
        if (row.point && point == *row.point && self && self->state() == S::Uploading && current == victim) {
          say("killed");
          ::kill(::getpid(), SIGKILL);
        }
      };
      boost::shared_ptr<BackupManager> manager = startBackup(bed, home.path(), settings);
      self = manager.get();
      boost::signals2::scoped_connection started =
          manager->uploadStarted.connect([&](BackupManager&, AssetPtr photo) { current = photo->name(); });
      boost::signals2::scoped_connection writing =
          manager->uploadProgress.connect([&](BackupManager&, AssetPtr photo, float fraction) {
            if (!row.point && photo->name() == victim && fraction >= 0.5f) {
              say("killed");
              ::kill(::getpid(), SIGKILL);
            }
          });
      manager->setBackupUrl(BackupBed::kBackupUrl, false);
      BackupRecorder recorder(*manager);
      recorder.settlesIn(S::BackupCompleted);
      say("never killed");
      ::_exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.said;
    EXPECT_EQ("killed\n", killed.said);

    const ChildEnd restarted = inChild([&](const auto& say) {
      Bed bed;
      boost::shared_ptr<BackupManager> manager = startBackup(bed, home.path(), {});
      BackupRecorder recorder(*manager);
      manager->setBackupUrl(BackupBed::kBackupUrl, false);
      const bool completed = recorder.settlesIn(S::BackupCompleted);
      say(completed ? "completed" : "not completed: " + manager->lastError().message);
      say("leftovers " + std::to_string(manager->leftoverCount()));
      // Its work is done and reported: it ends as the first one did, so
      // that no sanitizer's report at exit (its threads are not joined)
      // changes how it ended.
      ::kill(::getpid(), SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(restarted.status) && WTERMSIG(restarted.status) == SIGKILL) << restarted.said;
    EXPECT_EQ("completed\nleftovers 0\n", restarted.said);

    std::vector<std::string> expected;
    for (unsigned i = 1; i <= kPhotos; ++i) expected.push_back(photoName(i));
    EXPECT_EQ(expected, namesOnTheShare(m_folder)) << "each photo once, no temporary file";
    for (unsigned i = 1; i <= kPhotos; ++i) {
      EXPECT_TRUE(readFile(m_folder + "/" + photoName(i)) == photoBytes(i)) << photoName(i);
    }
    EXPECT_EQ(expected, BackupBed::recordedUploads());
    EXPECT_FALSE(boost::filesystem::exists(home.path() + "/documents/backup-leftovers"))
        << readFile(home.path() + "/documents/backup-leftovers");
  }
}

}  // namespace
}  // namespace halvio::test
