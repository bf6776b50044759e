// The application's end while the photo backup uploads, against the local
// test bed with its device away from home: the tunnel's real manager on the
// peer-network doubles, a real smbd behind the far-end node ("Away NAS") and
// one on the local network ("Home NAS"). The end stops the upload and removes
// its temporary file (and the entry of the list of uploads under way) over
// the link still open, and only then closes the links away from home; a
// device that does not answer (its smbd frozen with SIGSTOP) holds the end
// no longer than the stop's limit and a moment, and its entry stays for the
// device's next answer.
#include "shell/shell_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/screens/upload_leftovers.h"
#include "app/screens/whole_file_upload.h"
#include "backup/smb_photo_upload.h"
#include "e2e/away_device.h"
#include "model/device.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "platform/paths.h"
#include "support/waited_flag.h"

namespace halvio::test {
namespace {

constexpr char kPhoto[] = "IMG_9102.JPG";
constexpr char kTemporary[] = ".IMG_9102.JPG.tmp";

// What a case changes: the device the backup folder is on, and whether its
// smbd is frozen once the upload's first bytes are written.
struct EndCase {
  const char* name;
  bool away;
  bool frozen;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }


// The delegate with the end's own options over the bed with its device away
// from home, signed in; the backup's upload of kPhoto held after its first
// progress report until the end stops it.
class EndOfApplication : public ShellFixture {
 protected:
  static constexpr std::chrono::milliseconds kStopLimit{2000};

  void SetUp() override {
    ShellFixture::SetUp();
    startBed([](LocalBed::Options& options) { options.awayDevice = true; });
    if (IsSkipped()) return;
    const P2PManagerSettings peer = bed->away().managerSettings();
    Model::setP2PManagerFactory([this, peer]() -> P2PManager* {
      manager = std::make_unique<P2PManagerImpl>(peer);
      return manager.get();
    });
    // One photo of several SMB writes. The real upload, held after its
    // first progress report until the end stops it (the upload is under way
    // then, whatever the machine's speed).
    library->add(kPhoto, 1700000000, std::string(8 << 20, 'p'));
    BackupManager::Settings backup;
    backup.uploadStep = [writing = writing](BackupManager& m, const AssetPtr& photo, const std::string& url,
                                            const BackupManager::ProgressReporter& progress) {
      const BackupManager::ProgressReporter held = [writing, &progress](std::uint64_t written, std::uint64_t total) {
        if (written == 0) return progress(written, total);
        writing->set();
        while (progress(written, total)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      };
      return halvio::backup::uploadPhotoOverSmb(m, photo, url, held);
    };
    Model::setBackupManagerFactory(
        [shared = library, backup] { return BackupManager::create(shared, backup); });
    storeCredentials();
    halvio::app::AppDelegate::Options endOptions;
    endOptions.uploadStopLimit = kStopLimit;
    endOptions.closePeerLinks = [this] {
      // The first call (the end calls it again once the work has ended).
      if (!linksClosedAfter) {
        linksClosedAfter = std::chrono::steady_clock::now() - endBegan;
        backupFolderWhenLinksClosed = backupFolderNow();
      }
      manager->logout();
      return true;
    };
    makeDelegate(nullptr, endOptions);
    launch();
    ASSERT_TRUE(stateBecomes(Model::State::Online));
  }

  void TearDown() override {
    if (frozenSmbd > 0) ::kill(-frozenSmbd, SIGCONT);
    ShellFixture::TearDown();
    manager.reset();
    p2p_params_defaults();
    if (HasFailure() && bed) std::cout << bed->logs() << "\n";
  }

  virtual bool away() const { return true; }
  std::string sharePath() const { return away() ? bed->away().sharePath() : bed->sharePath(); }
  std::string folder() const { return sharePath() + "/" + folderName; }
  std::vector<std::string> backupFolderNow() const {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The lines of the backup's list of uploads under way.
  static std::string listedNow() {
    std::ifstream in(halvio::documentsDirectory() + "/backup-leftovers");
    std::stringstream lines;
    lines << in.rdbuf();
    return lines.str();
  }

  std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
  std::shared_ptr<WaitedFlag> writing = std::make_shared<WaitedFlag>();
  std::unique_ptr<P2PManagerImpl> manager;
  std::chrono::steady_clock::time_point endBegan;
  std::optional<std::chrono::steady_clock::duration> linksClosedAfter;
  std::vector<std::string> backupFolderWhenLinksClosed;
  pid_t frozenSmbd = 0;
  std::string folderName = "Backup";
};

class ApplicationEnd : public EndOfApplication, public ::testing::WithParamInterface<EndCase> {
 protected:
  bool away() const override { return GetParam().away; }
};

TEST_P(ApplicationEnd, StopsTheBackupsUploadAndRemovesItsTemporaryBeforeTheLinksClose) {
  if (IsSkipped()) return;
  ASSERT_EQ(::mkdir(folder().c_str(), 0777), 0);
  const std::string device = away() ? bed->options().awayDeviceId : std::string("halvio-nas");
  ASSERT_TRUE(processUntil([&] { return Model::instance()->findDevice(device.c_str()) != nullptr; }, 15000));
  delegate->setBackupUrl("smb://" + device + "/" + (away() ? bed->away().options().share : bed->options().share) +
                         "/Backup");
  ASSERT_TRUE(writing->waitFor(std::chrono::seconds(30)))
      << "the upload did not start: backup state " << BackupManager::of(*Model::instance())->state() << ", "
      << BackupManager::of(*Model::instance())->lastFailure().message;
  ASSERT_EQ(backupFolderNow(), std::vector<std::string>{kTemporary});
  ASSERT_NE(listedNow().find(kTemporary), std::string::npos) << listedNow();
  if (away()) {
    const boost::shared_ptr<Device> awayNas = Model::instance()->findDevice(device.c_str());
    ASSERT_TRUE(awayNas);
    ASSERT_EQ(awayNas->connectionType(), Device::Vpn) << "the upload goes through the tunnel";
  }
  if (GetParam().frozen) {
    frozenSmbd = away() ? bed->away().smbd().pid() : bed->smbd().pid();
    ASSERT_EQ(::kill(-frozenSmbd, SIGSTOP), 0);
  }

  endBegan = std::chrono::steady_clock::now();
  const bool ended = delegate->applicationWillTerminate();
  const auto took = std::chrono::steady_clock::now() - endBegan;
  ASSERT_TRUE(linksClosedAfter) << "the end did not close the links";
  std::cout << "  the links closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(*linksClosedAfter).count()
            << " ms, the end took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  if (!GetParam().frozen) {
    // Gone before the links closed, and its entry with it.
    EXPECT_EQ(backupFolderWhenLinksClosed, std::vector<std::string>{});
    EXPECT_EQ(backupFolderNow(), std::vector<std::string>{});
    EXPECT_EQ(listedNow(), "");
    EXPECT_TRUE(ended);
    return;
  }
  // The device did not answer: the upload was cut off at the limit, and
  // what it wrote waits, listed, for the device's next answer.
  EXPECT_LT(*linksClosedAfter, kStopLimit + BackupManager::kCutOffGrace + std::chrono::seconds(1));
  EXPECT_LT(took, kStopLimit + BackupManager::kCutOffGrace + std::chrono::seconds(5));
  EXPECT_EQ(backupFolderNow(), std::vector<std::string>{kTemporary});
  EXPECT_NE(listedNow().find(kTemporary), std::string::npos) << listedNow();
}

INSTANTIATE_TEST_SUITE_P(Devices, ApplicationEnd,
                         ::testing::Values(EndCase{"AwayNas", true, false}, EndCase{"AwayNasFrozen", true, true},
                                           EndCase{"HomeNasFrozen", false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

// The user's own upload to the device away from home ends the same way: it
// stops at its next block and removes its temporary file over the tunnel,
// which closes only then.
TEST_F(EndOfApplication, StopsTheUsersUploadAndRemovesItsTemporaryBeforeTheLinksClose) {
  if (IsSkipped()) return;
  folderName = "Uploads";
  ASSERT_EQ(::mkdir(folder().c_str(), 0777), 0);
  const std::string device = bed->options().awayDeviceId;
  ASSERT_TRUE(processUntil([&] { return Model::instance()->findDevice(device.c_str()) != nullptr; }, 15000));
  const boost::shared_ptr<Device> awayNas = Model::instance()->findDevice(device.c_str());
  ASSERT_TRUE(processUntil([&] { return awayNas->connect(true) || awayNas->isConnected(); }, 15000))
      << awayNas->connectError();
  ASSERT_EQ(awayNas->connectionType(), Device::Vpn) << "the upload goes through the tunnel";
  const std::string local = home.path() + "/report.bin";
  writeFile(local, std::string(8 << 20, 'r'));
  const std::string url = "smb://" + device + "/" + bed->away().options().share + "/" + folderName;
  auto said = std::make_shared<std::string>();
  auto ended = std::make_shared<WaitedFlag>();
  halvio::kit::startWorkerThread([local, url, said, ended, writing = writing] {
    try {
      halvio::app::uploadWholeFile(local, url, "report.bin", halvio::app::IfNameTaken::KeepBoth,
                                   [writing](std::uint64_t written, std::uint64_t) {
                                     if (written == 0) return !halvio::kit::backgroundStopRequested();
                                     writing->set();
                                     while (!halvio::kit::backgroundStopRequested())
                                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return false;
                                   });
      *said = "whole";
    } catch (const std::exception& e) {
      *said = e.what();
    }
    ended->set();
  });
  ASSERT_TRUE(writing->waitFor(std::chrono::seconds(30))) << "the upload did not start";
  ASSERT_EQ(backupFolderNow(), std::vector<std::string>{".report.bin.tmp"});

  endBegan = std::chrono::steady_clock::now();
  EXPECT_TRUE(delegate->applicationWillTerminate());
  ASSERT_TRUE(ended->waitFor(std::chrono::seconds(1)));
  EXPECT_NE(*said, "whole");
  ASSERT_TRUE(linksClosedAfter) << "the end did not close the links";
  EXPECT_EQ(backupFolderWhenLinksClosed, std::vector<std::string>{}) << *said;
  EXPECT_EQ(backupFolderNow(), std::vector<std::string>{});
  EXPECT_TRUE(halvio::app::uploadLeftovers().empty());
}

}  // namespace
}  // namespace halvio::test
