// New photos are backed up while the application runs: the photo folder is
// watched (in place of the phone's background fetch) and a photo added there
// reaches the device's backup folder, with no periodic rescan to help.
#include "shell/media_fixture.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QImage>

#include "backup/backup_manager.h"
#include "platform/linux_photo_library.h"

namespace halvio::test {
namespace {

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
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  ASSERT_TRUE(processUntil([&] { return backedUp("IMG_0001.JPG"); }, 30000))
      << "state " << backup->state() << " " << backup->lastError().message;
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

}  // namespace
}  // namespace halvio::test
