// A device whose disk fills while a photo is written: the share reports
// plenty of room (smbd's dfree command), but the backup folder is a file
// system of its own (a tmpfs of 256 KiB mounted in this test process's own
// mount namespace, which smbd, started afterwards, shares). The failure names
// the device and the cause as a full device does, nothing of the photo
// stays, and the backup goes on once there is room.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "backup_test_support.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;

class BackupDiskFullTest : public ::testing::Test {
 protected:
  using Bed = OnlineDeviceBed;

  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    // Before any thread of this process starts: a mount namespace of its own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    SmbdOptions options = Bed::smbdOptions(SmbdShare{"photos", {}, false, {}});
    options.diskFree = SmbdDiskFree{1 << 30, 1 << 29, 1024};  // 512 GiB free, says the share
    m_smbd.reset(new SmbdServer(options));
    m_folder = m_smbd->sharePath() + "/Backup";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0777));
    ASSERT_EQ(0, ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=256k,mode=0777")) << std::strerror(errno);
    m_mounted = true;
    m_smbd->start();
  }

  void TearDown() override {
    Model::setBackupManagerFactory(nullptr);
    if (m_smbd) m_smbd->stop();
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
  }

  std::unique_ptr<SmbdServer> m_smbd;
  std::string m_folder;
  bool m_mounted = false;
};

std::vector<std::string> filesInTheFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BackupDiskFullTest, ADiskThatFillsDuringTheWriteNamesTheDeviceAndTheCause) {
  Bed bed;
  Model* model = bed.signIn();
  ASSERT_EQ(ModelState::Online, model->state());
  auto library = std::make_shared<FakePhotoLibrary>();
  const std::string big = randomBytes(600 << 10, 1);  // more than the folder's file system holds
  library->add("BIG.JPG", 1600000000, big);
  Model::setBackupManagerFactory([library] { return BackupManager::create(library); });
  boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
  ASSERT_TRUE(eventually([&] { return manager->state() == S::BackupDisabled; }));
  BackupRecorder recorder(*manager);
  manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(recorder.settlesIn(S::Error)) << ::testing::PrintToString(recorder.states());
  const Error error = manager->lastError();
  EXPECT_EQ(2, error.type) << error.message;
  EXPECT_EQ(1, error.code);
  EXPECT_EQ("Home NAS is full: the disk of the backup folder filled up while BIG.JPG (600 KB) was written",
            error.message);
  EXPECT_TRUE(filesInTheFolder(m_folder).empty()) << ::testing::PrintToString(filesInTheFolder(m_folder));
  EXPECT_TRUE(BackupBed::recordedUploads().empty());
  EXPECT_EQ(BackupBed::kBackupUrl, manager->backupUrl()) << "only the user changes the folder";

  // Room made (the file system grown): the retry backs the photo up.
  ASSERT_EQ(0, ::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_REMOUNT, "size=2m")) << std::strerror(errno);
  recorder.clear();
  manager->retry();
  ASSERT_TRUE(recorder.settlesIn(S::BackupCompleted)) << manager->lastError().message;
  EXPECT_EQ((std::vector<std::string>{"BIG.JPG"}), filesInTheFolder(m_folder));
  EXPECT_TRUE(readFile(m_folder + "/BIG.JPG") == big);
}

}  // namespace
}  // namespace halvio::test
