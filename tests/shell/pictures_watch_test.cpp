// New photos are backed up while the application runs: the photo folder is
// watched (in place of the phone's background fetch) and a photo added there
// reaches the device's backup folder, with no periodic rescan to help; so do
// photos copied in just before a start, and the photos tab says they are
// left until they are on the device.
#include "shell/media_fixture.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QImage>

#include <memory>
#include <mutex>
#include <string>

#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/kit/tab_bar_controller.h"
#include "app/screens/photos_view_controller.h"
#include "backup/backup_manager.h"
#include "model/db/db_helper.h"
#include "platform/linux_photo_library.h"

namespace halvio::test {
namespace {

using halvio::kit::localized;

// A photo written now, or dated ageSeconds back (a photo copied in with its time).
void writeJpeg(const std::string& path, QColor colour, int ageSeconds = 0) {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path), "JPG"));
  if (ageSeconds == 0) return;
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}

class PhotoFolderWatch : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    boost::filesystem::create_directories(picturesFolder());
    writeJpeg(picturesFolder() + "/IMG_0001.JPG", Qt::red, 3600);
    // The library as the program makes it, but with its periodic refresh
    // out of reach: only the watcher can bring the new photo.
    halvio::LinuxPhotoLibrary::Settings library;
    library.folder = picturesFolder();
    library.rescanInterval = std::chrono::hours(24);
    Model::setBackupManagerFactory([library] {
      return BackupManager::create(std::make_shared<halvio::LinuxPhotoLibrary>(library));
    });
  }

  bool backedUp(const std::string& name) {
    return boost::filesystem::exists(bed->sharePath() + "/Camera/" + name);
  }
};

TEST_F(PhotoFolderWatch, APhotoAddedWhileTheApplicationRunsIsBackedUp) {
  signInAndConnect();
  if (IsSkipped() || HasFatalFailure()) return;
  boost::shared_ptr<BackupManager> backup = BackupManager::of(*Model::instance());
  // What the manager announced, for a failure's report.
  auto said = std::make_shared<std::string>();
  auto saidMutex = std::make_shared<std::mutex>();
  boost::signals2::scoped_connection states =
      backup->stateChanged.connect([said, saidMutex](BackupManager&, BackupManager::State::Value v) {
        std::lock_guard<std::mutex> lock(*saidMutex);
        *said += " state " + std::to_string(v);
      });
  boost::signals2::scoped_connection assets = backup->assetsChanged.connect(
      [said, saidMutex](BackupManager&, const AssetsMap& uploaded, unsigned long toUpload) {
        std::lock_guard<std::mutex> lock(*saidMutex);
        *said += " assets " + std::to_string(uploaded.size()) + "/" + std::to_string(toUpload);
      });
  const auto announced = [said, saidMutex] {
    std::lock_guard<std::mutex> lock(*saidMutex);
    return *said;
  };
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  ASSERT_TRUE(processUntil([&] { return backedUp("IMG_0001.JPG"); }, 30000))
      << "state " << backup->state() << " " << backup->lastError().message << "; announced:" << announced();
  ASSERT_TRUE(processUntil([&] { return backup->state() == BackupManager::State::BackupCompleted; }, 30000))
      << "state " << backup->state();

  // A photo taken now, while the application runs: backed up once it has
  // settled, with no periodic refresh and no sign-in to bring it.
  writeJpeg(picturesFolder() + "/IMG_0002.JPG", Qt::blue);
  ASSERT_TRUE(processUntil([&] { return backedUp("IMG_0002.JPG"); }, 30000))
      << "state " << backup->state() << " " << backup->lastError().message;
  ASSERT_TRUE(processUntil([&] { return backup->uploadedAssets().count("IMG_0002.JPG") == 1; }, 10000));
  EXPECT_EQ(Model::instance()->state(), Model::State::Online);
}

// The application was closed; photos were copied into the photo folder just
// before it starts again (with the backup folder chosen in an earlier run):
// they go up at the start, with neither the periodic listing nor the
// folder's watch (it starts after them) to bring them, and the photos tab,
// in front, says how many are left until they are on the device: what it
// says at each state of the backup is recorded as it is shown.
TEST_F(PhotoFolderWatch, PhotosAddedWhileClosedGoUpAtStartAndTheTabSaysSo) {
  startBed();
  if (IsSkipped() || HasFatalFailure()) return;
  storeCredentials();
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  {
    DbHelper db;
    db.setActiveUser(bed->options().user, "");
    const std::string url = "smb://" + bed->options().deviceId + "/" + bed->options().share + "/Camera";
    db.setBackupUrl(url.c_str(), bed->options().user.c_str());
  }
  const std::vector<std::string> photos = {"IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"};
  for (std::size_t i = 0; i < photos.size(); ++i)
    writeJpeg(picturesFolder() + "/" + photos[i], QColor::fromHsv(static_cast<int>(i) * 90, 200, 200));
  const auto onTheDevice = [this, photos] {
    std::size_t n = backedUp("IMG_0001.JPG");
    for (const std::string& photo : photos) n += backedUp(photo);
    return n;
  };

  makeDelegate();
  openWindow(480, 700);
  auto* tabs = new halvio::kit::TabBarController;
  auto* screen = new halvio::app::PhotosViewController(std::make_shared<halvio::LinuxPhotoLibrary>(
      halvio::LinuxPhotoLibrary::Settings{picturesFolder(), std::chrono::seconds(5), std::chrono::minutes(10),
                                          std::chrono::hours(24)}));
  tabs->setViewControllers({new halvio::kit::NavigationController(screen)});
  root->present(tabs);
  ASSERT_TRUE(processUntil([&] { return screen->isAppeared(); }, 2000));
  struct Shown {
    QString detail;
    std::size_t onTheDevice;
  };
  auto seen = std::make_shared<std::vector<Shown>>();
  QPointer<halvio::app::PhotosViewController> watched(screen);
  const boost::shared_ptr<BackupManager> backup = BackupManager::of(*Model::instance());
  // Connected after the screen's own: its work comes after the screen's on
  // the main queue.
  boost::signals2::scoped_connection watch =
      backup->stateChanged.connect([seen, watched, onTheDevice](BackupManager&, BackupManager::State::Value) {
        halvio::kit::postToMain([seen, watched, onTheDevice] {
          if (watched) seen->push_back({watched->detailText(), onTheDevice()});
        });
      });
  launch();
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  ASSERT_TRUE(processUntil([&] { return onTheDevice() == 4 && screen->detailText() == localized("ALL_DONE"); },
                           40000))
      << onTheDevice() << " on the device; the tab says " << screen->detailText().toStdString() << "; state "
      << backup->state() << " " << backup->lastError().message;
  EXPECT_EQ(tabs->badge(0), "");
  ASSERT_FALSE(seen->empty());
  bool saidLeft = false;
  for (const Shown& shown : *seen) {
    if (shown.detail == localized("ALL_DONE")) {
      EXPECT_EQ(4u, shown.onTheDevice) << "all backed up, said with photos still left";
    }
    saidLeft = saidLeft || shown.detail.contains(QStringLiteral("left to back up"));
  }
  EXPECT_TRUE(saidLeft) << "the tab never said that photos were left";
}

}  // namespace
}  // namespace halvio::test
