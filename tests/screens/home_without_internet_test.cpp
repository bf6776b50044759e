// At home without the internet, across a restart: the application signs in,
// opens Home NAS and backs up a photo, quits; the cloud service goes out of
// reach (its port dropping every packet, or its name unresolvable with no
// name server reachable); the application starts again and still lists a
// file written on the device since, live, and backs up a photo added, with
// nothing sent to the service after its failed sign-in. Against the test
// bed (the cloud double by its host name, a real smbd and the device's HTTP
// side), the screens as the program shows them, offscreen.
#include "screens/screens_fixture.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QImage>

#include <boost/filesystem.hpp>

#include "app/screens/remote_files_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "backup/backup_manager.h"
#include "peers/packet_watch.h"
#include "platform/linux_photo_library.h"
#include "support/host_names.h"

namespace halvio::test {
namespace {

using halvio::app::RemoteFilesViewController;
using halvio::app::SharesViewController;

// A photo written now, or dated ageSeconds back.
void writeJpeg(const std::string& path, QColor colour, int ageSeconds = 0) {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path), "JPG"));
  if (ageSeconds == 0) return;
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}

class HomeWithoutInternet : public ScreensFixture {
 protected:
  void SetUp() override {
    ScreensFixture::SetUp();
    boost::filesystem::create_directories(picturesFolder());
    writeJpeg(picturesFolder() + "/IMG_0001.JPG", Qt::red, 3600);
    // The library as the program makes it; its periodic refresh out of
    // reach, so that only its watcher brings a new photo.
    halvio::LinuxPhotoLibrary::Settings library;
    library.folder = picturesFolder();
    library.rescanInterval = std::chrono::hours(24);
    Model::setBackupManagerFactory(
        [library] { return BackupManager::create(std::make_shared<halvio::LinuxPhotoLibrary>(library)); });
  }

  bool backedUp(const std::string& name) const {
    return boost::filesystem::exists(bed->sharePath() + "/Camera/" + name);
  }

  // Home NAS › Public › Documents from the devices tab, as a user opens it:
  // the Documents screen once its live listing is there.
  RemoteFilesViewController* openDocuments() {
    halvio::kit::NavigationController* nav = devicesNav();
    nav->popTo(devicesScreen());
    EXPECT_TRUE(processUntil([&] { return devicesScreen()->deviceAt(0) != nullptr; }, 10000));
    devicesScreen()->openRow(0);
    auto* shares = qobject_cast<SharesViewController*>(nav->topScreen());
    if (!shares) return nullptr;
    EXPECT_TRUE(processUntil([&] { return shares->shareNames().contains("Public"); }, 30000))
        << shares->shareListProblem().toStdString();
    shares->browse("Public");
    auto* root = qobject_cast<RemoteFilesViewController*>(shares->folderScreen());
    if (!root) return nullptr;
    EXPECT_TRUE(processUntil([&] { return root->liveListings() > 0 && !root->rowsBuilding(); }, 30000));
    int documents = -1;
    for (int row = 0; row < root->rowCount(); ++row)
      if (root->rowView(row).name == "Documents") documents = row;
    if (documents < 0) return nullptr;
    root->selectRow(documents);
    auto* folder = qobject_cast<RemoteFilesViewController*>(nav->topScreen());
    if (!folder || folder == root) return nullptr;
    EXPECT_TRUE(processUntil([&] { return folder->liveListings() > 0 && !folder->rowsBuilding(); }, 30000));
    return folder;
  }

  static QStringList names(RemoteFilesViewController* screen) {
    QStringList out;
    for (int row = 0; row < screen->rowCount(); ++row) out << screen->rowView(row).name;
    return out;
  }

  // The application's end, as quitting makes it.
  void quit() {
    EXPECT_TRUE(delegate->applicationWillTerminate());
    host.reset();
    stateConnection.disconnect();
    delegate.reset();
    states->values.clear();
  }

  // A start with what the last one stored; the sign-in is not asked again
  // by the timer while the test watches.
  void startAgain() {
    halvio::app::AppDelegate::Options options;
    options.signInAgainFirstDelay = std::chrono::minutes(10);
    makeDelegate(nullptr, options);
    show();
  }
};

TEST_F(HomeWithoutInternet, TheNasOpensLiveAndThePhotoBackupGoesOnAfterARestartWithoutTheService) {
  startBed();
  if (IsSkipped()) return;
  CloudSettings cloud = Model::cloudSettings();
  cloud.timeout = std::chrono::seconds(3);  // a dropped port's sign-in fails after this
  Model::setCloudSettings(cloud);
  const std::string url = cloud.baseUrl;
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");

  // The first run: signed in, Home NAS opened, the photo backup on.
  signInToBed();
  if (HasFatalFailure()) return;
  ASSERT_NE(openDocuments(), nullptr);
  delegate->setBackupUrl("smb://" + bed->options().deviceId + "/" + bed->options().share + "/Camera");
  ASSERT_TRUE(processUntil([&] { return backedUp("IMG_0001.JPG"); }, 30000));
  quit();

  struct Run {
    LocalBed::CloudOutage outage;
    const char* what;
  };
  int photo = 2;
  for (const Run& run : {Run{LocalBed::CloudOutage::kPortDropped, "its port dropped"},
                         Run{LocalBed::CloudOutage::kNameUnresolvable, "its name unresolvable"}}) {
    SCOPED_TRACE(run.what);
    if (run.outage == LocalBed::CloudOutage::kNameUnresolvable && !privateNames()) continue;
    bed->cutCloud(run.outage);
    const std::string written = std::string("written-while-") + (photo == 2 ? "dropped" : "unnamed") + ".txt";
    writeFile(bed->sharePath() + "/Documents/" + written, "written on the device since");
    PacketWatch toService(port);
    startAgain();
    ASSERT_TRUE(stateBecomes(Model::State::Cached, 30000)) << Model::instance()->lastError().what();
    EXPECT_TRUE(Model::instance()->reachesDevicesOffline()) << Model::instance()->lastError().what();
    toService.packetsSince();  // the failed sign-in's

    RemoteFilesViewController* documents = openDocuments();
    ASSERT_NE(documents, nullptr);
    EXPECT_TRUE(names(documents).contains(QString::fromStdString(written))) << names(documents).join(",").toStdString();
    devicesNav()->popTo(devicesScreen());
    processFor(20);
    EXPECT_EQ(devicesScreen()->tableModel()->rows()[0].detail,
              "Connected on the local network; the cloud service is not reached");
    saveScreenshot(host.get(), std::string("home-without-internet-") + (photo == 2 ? "dropped" : "unnamed"));

    // Settings shows what is stored: the photo backup on, and why the
    // service is not signed in (not the sign-in's "Signing in...").
    tabs->setSelectedIndex(2);
    auto* settingsNav = qobject_cast<halvio::kit::NavigationController*>(tabs->selectedScreen());
    auto* settingsScreen =
        settingsNav ? qobject_cast<halvio::app::SettingsViewController*>(settingsNav->rootScreen()) : nullptr;
    ASSERT_NE(settingsScreen, nullptr);
    EXPECT_TRUE(processUntil([&] { return settingsScreen->photoUploadValue() == "On"; }, 5000))
        << settingsScreen->photoUploadValue().toStdString();
    EXPECT_TRUE(settingsScreen->statusView()->statusText().startsWith("The cloud service cannot be reached"))
        << settingsScreen->statusView()->statusText().toStdString();
    tabs->setSelectedIndex(0);

    const std::string added = "IMG_000" + std::to_string(photo++) + ".JPG";
    writeJpeg(picturesFolder() + "/" + added, Qt::blue);
    const boost::shared_ptr<BackupManager> backup = BackupManager::of(*Model::instance());
    ASSERT_TRUE(processUntil([&] { return backedUp(added); }, 60000))
        << "state " << backup->state() << " " << backup->lastError().message;
    EXPECT_EQ(Model::instance()->state(), Model::State::Cached);
    EXPECT_EQ(toService.packetsSince(), 0) << "something reached the cloud service after its failed sign-in";
    quit();
    bed->restoreCloud();
  }
}

// In the offline view that cannot reach the devices (no local network here:
// a metered one), opening a device says why it cannot be used, naming the
// cloud service's cause, in its status and its alert. Before: "Cannot
// connect to device" and an empty status line.
TEST_F(HomeWithoutInternet, ADeviceTheOfflineViewCannotOpenSaysWhy) {
  startBed();
  if (IsSkipped()) return;
  CloudSettings cloud = Model::cloudSettings();
  cloud.timeout = std::chrono::seconds(3);
  Model::setCloudSettings(cloud);
  signInToBed();
  if (HasFatalFailure()) return;
  quit();
  bed->cutCloud(LocalBed::CloudOutage::kPortDropped);
  reachability.set(NetworkCellular);
  startAgain();
  ASSERT_TRUE(stateBecomes(Model::State::Cached, 30000)) << Model::instance()->lastError().what();
  EXPECT_FALSE(Model::instance()->reachesDevicesOffline()) << "not on a local network";
  ASSERT_TRUE(processUntil([&] { return devicesScreen()->deviceAt(0) != nullptr; }, 10000));
  devicesScreen()->openRow(0);
  auto* shares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  ASSERT_TRUE(processUntil([&] { return !shares->shareListProblem().isEmpty(); }, 30000));
  const QString status = shares->statusView()->statusText();
  EXPECT_TRUE(status.contains("the cloud service is not reached")) << status.toStdString();
  EXPECT_TRUE(status.contains("did not answer within 3 s")) << status.toStdString();
  EXPECT_TRUE(shares->shareListProblem().contains("the cloud service is not reached"))
      << shares->shareListProblem().toStdString();
  quit();
}

}  // namespace
}  // namespace halvio::test
