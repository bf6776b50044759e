// The backup manager of a signed-in Model in front of the simulated account,
// with the device's real smbd (NT1) on 127.0.0.2: the states it passes, by
// number, for a sign-in with the backup on and three new photos, and for the
// backup switched off, a sign-out, the cellular network with and without the
// cellular setting, a device that is away and a photo folder that was
// removed. The photo library is the fake one (a real folder for the removed
// one), the network the fake reachability.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <random>

#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "backup_test_support.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "platform/linux_photo_library.h"
#include "platform/pictures_folder.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;
using Bed = OnlineDeviceBed;

// The application delegate's part: whenever the Model enters state 3 it hands
// the signed-in user's backup folder and cellular setting (from the database)
// to the manager.
class Delegate {
 public:
  Delegate(Model& model, const boost::shared_ptr<BackupManager>& manager)
      : m_connection(model.stateChanged.connect([manager](ModelState::Value value) {
          if (value != ModelState::Online) return;
          DbHelper db(nullptr);
          manager->setBackupUrl(db.getBackupUrl("alice"), db.getUseCellularData("alice"));
        })) {}

 private:
  boost::signals2::scoped_connection m_connection;
};

class BackupSmbdTest : public ::testing::Test {
 protected:
  explicit BackupSmbdTest(bool lanLinks = true) : m_bed(lanLinks) {}

  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options = Bed::smbdOptions(SmbdShare{"photos", {}, false, {}});
    m_smbd.reset(new SmbdServer(options));
    // The backup folder, as the folder chooser would have picked it.
    ASSERT_EQ(0, ::mkdir((m_smbd->sharePath() + "/Backup").c_str(), 0777));
    m_smbd->start();
    for (unsigned i = 1; i <= 3; ++i) {
      m_photos.push_back(randomBytes(150000 + 1000 * i, i));  // several SMB writes each
      m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, m_photos.back());
    }
  }

  // Signs in once (so the device is known), makes the manager through the
  // Model as the application does, and stores the user's backup settings.
  void start(const std::shared_ptr<PhotoLibrary>& library, bool useCellular = false) {
    m_model = m_bed.signIn();
    ASSERT_EQ(ModelState::Online, m_model->state());
    {
      DbHelper db(nullptr);
      db.setBackupUrl(BackupBed::kBackupUrl, "alice");
      db.setUseCellularData(useCellular, "alice");
    }
    Model::setBackupManagerFactory([library] { return BackupManager::create(library); });
    m_manager = BackupManager::of(*m_model);  // rescans: no folder handed over yet
    ASSERT_TRUE(eventually([&] { return m_manager->state() == S::BackupDisabled; }));
    m_recorder.reset(new BackupRecorder(*m_manager));
    m_feed.reset(new ReachabilityFeed(m_reachability, *m_model));
    m_delegate.reset(new Delegate(*m_model, m_manager));
  }

  void TearDown() override {
    m_delegate.reset();
    m_feed.reset();
    Model::setBackupManagerFactory(nullptr);
  }

  std::string backedUp(const std::string& name) { return readFile(m_smbd->sharePath() + "/Backup/" + name); }

  std::unique_ptr<SmbdServer> m_smbd;
  Bed m_bed;
  std::shared_ptr<FakePhotoLibrary> m_library = std::make_shared<FakePhotoLibrary>();
  std::vector<std::string> m_photos;
  FakeReachability m_reachability{NetworkWiFi};
  Model* m_model = nullptr;
  boost::shared_ptr<BackupManager> m_manager;
  std::unique_ptr<BackupRecorder> m_recorder;
  std::unique_ptr<ReachabilityFeed> m_feed;
  std::unique_ptr<Delegate> m_delegate;
};

TEST_F(BackupSmbdTest, ASignInWithTheBackupOnUploadsThreeNewPhotos) {
  start(m_library);
  m_model->logout(false);  // signed out, the user stays: back to the offline view
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupDisabled));
  EXPECT_EQ((std::vector<int>{S::Init, S::BackupDisabled}), m_recorder->states());
  m_recorder->clear();

  m_model->login("alice", Bed::kPassword);
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << ::testing::PrintToString(m_recorder->states())
                                                          << m_smbd->log();
  // Login (2) rescans: 1, and without a folder yet 9. Online (3): the folder
  // is handed over, which lists the library (1), the connect task announces
  // that state again, then 5, 7, and one Uploading per photo, then 7.
  EXPECT_EQ((std::vector<int>{S::Scanning, S::BackupDisabled, S::Scanning, S::Scanning, S::ConnectingToDevice,
                              S::BackupCompleted, S::Uploading, S::Uploading, S::Uploading, S::BackupCompleted}),
            m_recorder->states());
  for (unsigned i = 1; i <= 3; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    EXPECT_TRUE(backedUp(name) == m_photos[i - 1]) << name;
  }
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}), BackupBed::recordedUploads());
  EXPECT_EQ(3u, m_manager->uploadedAssets().size());
  const std::vector<float> progress = m_recorder->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.begin() + static_cast<long>(progress.size() / 3)));
  EXPECT_EQ(1.0f, progress.back());

  // Backup switched off: 9.
  m_recorder->clear();
  m_manager->setBackupUrl("", false);
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupDisabled));
  EXPECT_EQ((std::vector<int>{S::BackupDisabled}), m_recorder->states());
}

TEST_F(BackupSmbdTest, OnTheCellularNetworkTheSettingDecides) {
  start(m_library);
  m_reachability.set(NetworkCellular);
  ASSERT_EQ(Model::ConnectionCellular, m_model->connectionType());
  ASSERT_EQ(ModelState::Online, m_model->state());

  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(m_recorder->settlesIn(S::WaitingForWiFiConnection));
  // Turned on: the library is listed (1), then the network decides.
  EXPECT_EQ((std::vector<int>{S::Scanning, S::WaitingForWiFiConnection}), m_recorder->states());

  // Signing out from there: Init, then the offline view re-evaluates.
  m_recorder->clear();
  m_model->logout(false);
  ASSERT_TRUE(m_recorder->settlesIn(S::WaitingForConnection));
  EXPECT_EQ((std::vector<int>{S::Init, S::WaitingForConnection}), m_recorder->states());

  // Signed in again on the cellular network, now with the cellular setting
  // on. Off the local network the device is reached through the peer
  // network (here its relay hands out the device's own address).
  m_bed.p2p.script(true, 4, Bed::kDeviceAddress);
  {
    DbHelper db(nullptr);
    db.setUseCellularData(true, "alice");
  }
  m_recorder->clear();
  m_model->login("alice", Bed::kPassword);
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << ::testing::PrintToString(m_recorder->states());
  const std::vector<int> states = m_recorder->states();
  const std::vector<int> tail{S::ConnectingToDevice, S::BackupCompleted, S::Uploading, S::Uploading, S::Uploading,
                              S::BackupCompleted};
  ASSERT_GE(states.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), states.end() - static_cast<long>(tail.size())))
      << ::testing::PrintToString(states);
  EXPECT_TRUE(backedUp("IMG_0003.JPG") == m_photos[2]);
  EXPECT_EQ(Device::Relay, m_model->findDevice(Bed::kDeviceId)->connectionType());
}

class AwayDeviceTest : public BackupSmbdTest {
 protected:
  AwayDeviceTest() : BackupSmbdTest(false) {}  // no LAN address, and the tunnel cannot reach it
};

TEST_F(AwayDeviceTest, ADeviceThatIsAwayIsTheConnectError) {
  start(m_library);
  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  // Turned on: listed (1), the connect announces that state again, 5, 8.
  EXPECT_EQ((std::vector<int>{S::Scanning, S::Scanning, S::ConnectingToDevice, S::Error}), m_recorder->states());
  const Error error = m_manager->lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(3, error.code);
  EXPECT_TRUE(BackupBed::recordedUploads().empty());

  // Back within reach (through the peer network's relay): retry connects
  // and uploads.
  m_bed.p2p.script(true, 4, Bed::kDeviceAddress);
  m_recorder->clear();
  m_manager->retry();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<int>{S::Error, S::ConnectingToDevice, S::BackupCompleted, S::Uploading, S::Uploading,
                              S::Uploading, S::BackupCompleted}),
            m_recorder->states());
  EXPECT_EQ(3u, BackupBed::recordedUploads().size());
}

TEST_F(BackupSmbdTest, APhotoFolderThatWasRemovedIsAnErrorUntilItIsBack) {
  TempDir photos("h25pictures");
  const std::string folder = photos.path() + "/Pictures";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  {
    std::ofstream(folder + "/DSC_0001.JPG", std::ios::binary) << m_photos[0];
    timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimes((folder + "/DSC_0001.JPG").c_str(), old);
  }
  LinuxPhotoLibrary::Settings settings;
  settings.folder = folder;
  start(std::make_shared<LinuxPhotoLibrary>(settings));
  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_TRUE(backedUp("DSC_0001.JPG") == m_photos[0]);

  boost::filesystem::remove_all(folder);
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::Error));
  EXPECT_EQ((std::vector<int>{S::Scanning, S::Error}), m_recorder->states());
  EXPECT_EQ(1, m_manager->lastError().type);
  // The folder and the cause, as the photos tab shows them.
  EXPECT_EQ(folderForUser(folder) + ": No such file or directory", m_manager->lastError().message);

  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  {
    std::ofstream(folder + "/DSC_0002.JPG", std::ios::binary) << m_photos[1];
    timeval old[2] = {{1600000100, 0}, {1600000100, 0}};
    ::utimes((folder + "/DSC_0002.JPG").c_str(), old);
  }
  m_recorder->clear();
  m_manager->retry();  // both maps were emptied: a rescan
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_TRUE(backedUp("DSC_0002.JPG") == m_photos[1]);
  // Only the photo in the library now counts as uploaded.
  EXPECT_EQ(1u, m_manager->uploadedAssets().size());
}

}  // namespace
}  // namespace halvio::test
