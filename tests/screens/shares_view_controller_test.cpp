// The shares screen against the bed's real smbd: the device connects and its
// shares are listed with the connection in the header; a pull asks again; a
// share the account may not use asks for credentials (stored on the share
// and in the catalogue), then opens with them; other statuses ask nothing;
// the offline view lists the stored devices and shares with the device
// stopped.
#include "screens/screens_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <future>

#include "app/core/folder_listing.h"
#include "app/screens/list_cells.h"
#include "app/screens/share_settings_controller.h"
#include "app/shell/status_header_view.h"
#include "model/db/db_helper.h"
#include "model/file.h"
#include "smb/smb_error.h"

namespace halvio::test {
namespace {

using halvio::app::SharesViewController;
using halvio::app::ShareSettingsController;

class SharesScreen : public ScreensFixture {
 protected:
  // The bed with a second share, "Private", that only the SMB account
  // "carol" may use (the account's own user is refused there).
  void startBedWithPrivateShare() {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    LocalBed::Options options;
    options.largeFileMegabytes = 1;
    options.extraShares = {SmbdShare{"Private", {}, false, {"valid users = nobody", "force user = root"}}};
    options.extraSmbUsers = {SmbdUser{"carol", "nobody", "carol-pw"}};
    bed = std::make_unique<LocalBed>(options);
    bed->start();
    writeFile(bed->smbd().sharePath("Private") + "/secret.txt", "kept for carol\n");
    CloudSettings cloud = Model::cloudSettings();
    cloud.baseUrl = bed->cloudUrl();
    cloud.caFile = bed->caFile();
    Model::setCloudSettings(cloud);
  }

  // Signs in and opens the bed device's shares; waits for the list.
  SharesViewController* openShares(const QStringList& expected) {
    signInToBed();
    devicesScreen()->openRow(0);
    auto* shares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
    EXPECT_NE(shares, nullptr);
    if (!shares) return nullptr;
    EXPECT_TRUE(processUntil([&] { return shares->shareNames() == expected; }, 30000))
        << shares->shareNames().join(",").toStdString() << " / " << shares->device()->sharesError();
    return shares;
  }

  // The SMB status an online listing of the folder ends with (0: listed).
  static std::int64_t listingStatus(const boost::shared_ptr<File>& folder) {
    auto result = std::make_shared<std::promise<std::int64_t>>();
    auto once = std::make_shared<std::once_flag>();
    folder->requestChildren(
        true,
        [result, once](bool, FileSet&, std::exception* error) {
          std::call_once(*once, [&] { result->set_value(error ? -1 : 0); });
        },
        [result, once](const com_tobrant::SMBError& error) {
          std::call_once(*once, [&] { result->set_value(error.code()); });
        });
    std::future<std::int64_t> status = result->get_future();
    if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -2;
    return status.get();
  }
};

TEST_F(SharesScreen, TheDeviceConnectsAndItsSharesAreListedAndAPullAsksAgain) {
  startBed();
  if (IsSkipped()) return;
  SharesViewController* shares = openShares({"Public"});
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(shares->title(), "Home NAS");
  ASSERT_TRUE(processUntil([&] { return shares->statusView()->statusText() == "Connected (local network)"; }, 10000))
      << shares->statusView()->statusText().toStdString();
  const auto& row = shares->tableModel()->rows().front();
  EXPECT_EQ(row.text, "Public");
  EXPECT_EQ(halvio::app::rowColor(row), QColor(Qt::black));
  saveScreenshot(host.get(), "shares-connected");
  // A pull of 50 points or more asks the device for the list again.
  std::atomic<int> requested{0};
  boost::signals2::scoped_connection counting =
      shares->device()->sharesRequested.connect([&](Device&) { ++requested; });
  ASSERT_TRUE(processUntil([&] { return !shares->device()->isRefreshing(); }, 10000));
  shares->statusView()->scrollViewDidEndDragging(shares->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return requested.load() == 1 && !shares->device()->isRefreshing(); }, 20000));
  processFor(100);
  EXPECT_EQ(shares->shareNames(), QStringList{"Public"});
  // The shares screen opens the share's top folder, titled with its name.
  shares->openRow(0);
  ASSERT_NE(devicesNav()->topScreen(), shares);
  EXPECT_EQ(shares->folderScreen(), devicesNav()->topScreen());
  EXPECT_EQ(devicesNav()->topScreen()->title(), "Public");
  EXPECT_EQ(halvio::app::remoteFilesDelegate(devicesNav()->topScreen()), shares);
}

// A device that takes the SMB connection and never answers: the share list
// the screen asked for ends at the screen's limit, which names the device and
// why, in the status (it stays) and in an alert; when the device's own
// request fails later, its cause follows.
TEST_F(SharesScreen, AShareListThatNeverComesEndsAtTheScreensLimitAndSaysWhy) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options;
  options.largeFileMegabytes = 1;
  options.hangingSmb = true;
  bed = std::make_unique<LocalBed>(options);
  bed->start();
  CloudSettings cloud = Model::cloudSettings();
  cloud.baseUrl = bed->cloudUrl();
  cloud.caFile = bed->caFile();
  Model::setCloudSettings(cloud);
  SharesViewController::setShareListLimit(1500);
  struct Restore {
    ~Restore() { SharesViewController::setShareListLimit(35000); }
  } restore;
  signInToBed();
  QElapsedTimer clock;
  clock.start();
  devicesScreen()->openRow(0);
  auto* shares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  struct Done {
    qint64 at;
    QString problem, status;
    bool stays, alert, turning;
  };
  std::vector<Done> done;
  QObject::connect(shares, &SharesViewController::shareListDone, [&](const QString& problem) {
    done.push_back({clock.elapsed(), problem, shares->statusView()->statusText(), shares->statusView()->stays(),
                    shares->alert() != nullptr, shares->statusView()->refreshing()});
  });
  ASSERT_TRUE(processUntil([&] { return !done.empty(); }, 10000));
  saveScreenshot(host.get(), "shares-list-limit");
  EXPECT_GE(done[0].at, 1500);
  EXPECT_LT(done[0].at, 8000) << "the screen's limit, not the device's";
  EXPECT_EQ(done[0].problem, "Home NAS: the share list did not come: no share list within 2 s");
  EXPECT_EQ(done[0].status, done[0].problem);
  EXPECT_TRUE(done[0].stays);
  EXPECT_TRUE(done[0].alert);
  EXPECT_FALSE(done[0].turning) << "no indicator beside the failure";
  EXPECT_TRUE(shares->device()->isRefreshing()) << "the device's request still waits";
  ASSERT_TRUE(press(shares->alert(), "OK"));
  EXPECT_EQ(devicesNav()->topScreen(), shares) << "the screen stays";
  shares->statusView()->updateStatus();
  EXPECT_FALSE(shares->statusView()->refreshing()) << "nor after its alert";

  // The device's connection is reset: its own request ends too, and the
  // screen learns it (the device, cut off, is connected again meanwhile).
  bed->releaseHangingSmb();
  ASSERT_TRUE(processUntil([&] { return done.size() >= 2; }, 40000));
  EXPECT_FALSE(done[1].problem.isEmpty());
  EXPECT_NE(done[1].problem, done[0].problem);
  EXPECT_FALSE(done[1].alert) << "no second alert for a request the user did not make";
}

// The device's SMB server stops: the screen names the device and the cause,
// which stays while the device is not connected; once the server is back,
// F5 connects the device and lists its shares where the screen is.
TEST_F(SharesScreen, ADeviceThatWentAwayNamesItsCauseUntilARefreshConnectsIt) {
  startBed();
  if (IsSkipped()) return;
  SharesViewController* shares = openShares({"Public"});
  ASSERT_NE(shares, nullptr);
  const boost::shared_ptr<Device> device = shares->device();
  ASSERT_TRUE(processUntil([&] { return device->isConnected() && !device->isRefreshing(); }, 20000));
  shares->statusView()->setAutoHideDelay(100);
  bed->stopDevice();
  shares->statusView()->scrollViewDidEndDragging(shares->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return !device->isConnected() && !device->isRefreshing(); }, 30000));
  ASSERT_TRUE(processUntil(
      [&] { return shares->statusView()->statusText() == "Home NAS is not reachable: connection refused"; }, 10000))
      << shares->statusView()->statusText().toStdString();
  processFor(1000);
  EXPECT_TRUE(shares->statusView()->stays());
  EXPECT_EQ(shares->tableView()->topInset(), halvio::app::StatusHeaderView::kShownInset);
  EXPECT_EQ(halvio::app::rowColor(shares->tableModel()->rows().front()), QColor(Qt::gray));
  saveScreenshot(host.get(), "shares-cause-stays");

  bed->startSmbd();
  QApplication::setActiveWindow(host.get());
  shares->tableView()->setFocus();
  QTest::keyClick(shares->tableView(), Qt::Key_F5);
  ASSERT_TRUE(processUntil([&] { return shares->statusView()->statusText() == "Connected (local network)"; }, 30000))
      << shares->statusView()->statusText().toStdString();
  ASSERT_TRUE(processUntil([&] { return !device->isRefreshing(); }, 20000));
  processFor(100);
  EXPECT_EQ(shares->shareNames(), QStringList{"Public"});
  EXPECT_EQ(halvio::app::rowColor(shares->tableModel()->rows().front()), QColor(Qt::black));
  EXPECT_FALSE(shares->statusView()->stays());
}

TEST_F(SharesScreen, AShareThatRefusesTheAccountAsksForCredentialsThenOpensWithThem) {
  startBedWithPrivateShare();
  if (IsSkipped()) return;
  SharesViewController* shares = openShares({"Private", "Public"});
  ASSERT_NE(shares, nullptr);
  boost::shared_ptr<Device> device = shares->device();
  shares->openRow(shares->shareNames().indexOf("Private"));
  halvio::kit::Screen* folder = devicesNav()->topScreen();
  ASSERT_NE(folder, shares);
  // The folder screen's listing of the share is refused; it reports the
  // status to its delegate, as the folder screen does, and goes back.
  boost::shared_ptr<File> root = device->lockShare("Private")->root();
  const std::int64_t status = listingStatus(root);
  ASSERT_TRUE(status == SharesViewController::kAccessDenied || status == SharesViewController::kLogonFailure)
      << std::hex << status;
  halvio::app::RemoteFilesViewControllerDelegate* report = halvio::app::remoteFilesDelegate(folder);
  ASSERT_EQ(report, shares);
  {
    LockedShare share = device->lockShare("Private");
    report->smbErrorCode(status, share.second);
  }
  devicesNav()->pop();
  ASSERT_TRUE(processUntil([&] { return shares->shareSettings() != nullptr; }, 2000));
  ShareSettingsController* credentials = shares->shareSettings();
  ASSERT_EQ(devicesNav()->topScreen(), credentials);
  EXPECT_EQ(credentials->title(), "Private");
  EXPECT_EQ(credentials->userTextField()->text(), "");
  EXPECT_EQ(credentials->passwordTextField()->echoMode(), QLineEdit::Password) << "typed unseen";
  credentials->userTextField()->setText("carol");
  credentials->passwordTextField()->setText("carol-pw");
  saveScreenshot(host.get(), "share-settings");
  credentials->saveButton()->click();
  EXPECT_EQ(credentials->errorText(), "");
  // Stored on the share and in the catalogue as the catalogue stores shares.
  {
    LockedShare share = device->lockShare("Private");
    ASSERT_NE(share.second, nullptr);
    EXPECT_EQ(share->user(), "carol");
    EXPECT_EQ(share->password(), "carol-pw");
  }
  {
    DbHelper db;
    boost::ptr_vector<Share> stored;
    db.getShares(device.get(), stored);
    bool found = false;
    for (const Share& s : stored)
      if (s.name() == "Private") {
        found = true;
        EXPECT_EQ(s.user(), "carol");
        EXPECT_EQ(s.password(), "carol-pw");
      }
    EXPECT_TRUE(found);
  }
  // Back to the shares, then the share opens again with the new pair.
  ASSERT_TRUE(processUntil([&] { return shares->folderScreen() != nullptr; }, 3000));
  EXPECT_EQ(devicesNav()->topScreen(), shares->folderScreen());
  EXPECT_EQ(devicesNav()->depth(), 3) << "devices, shares, folder: the settings are gone";
  EXPECT_EQ(shares->folderScreen()->title(), "Private");
  FolderListing listing =
      listFolder(device->lockShare("Private")->root(), true, std::chrono::seconds(20));
  ASSERT_EQ(listing.children.size(), 1u);
  EXPECT_EQ(listing.children[0]->name(), "secret.txt");
  // The next relisting keeps the stored pair.
  { LockedShares ignored = device->shares(true); }
  ASSERT_TRUE(processUntil([&] { return !device->isRefreshing(); }, 20000));
  processFor(200);
  EXPECT_EQ(device->lockShare("Private")->user(), "carol");
}

TEST_F(SharesScreen, OtherStatusesOpenNoCredentialsScreen) {
  startBed();
  if (IsSkipped()) return;
  SharesViewController* shares = openShares({"Public"});
  ASSERT_NE(shares, nullptr);
  // A share gone between the tap and the opening opens nothing.
  shares->browse("Gone");
  EXPECT_EQ(devicesNav()->topScreen(), shares);
  for (std::int64_t status : {std::int64_t{0xC0000034}, std::int64_t{0xC00000CC}, std::int64_t{-1}}) {
    shares->browse("Public");
    ASSERT_NE(devicesNav()->topScreen(), shares);
    {
      LockedShare share = shares->device()->lockShare("Public");
      shares->smbErrorCode(status, share.second);
    }
    devicesNav()->pop();
    processFor(100);
    EXPECT_EQ(devicesNav()->topScreen(), shares) << std::hex << status;
    EXPECT_EQ(shares->shareSettings(), nullptr);
  }
}

TEST_F(SharesScreen, TheOfflineViewListsTheStoredDevicesAndSharesWithTheDeviceStopped) {
  startBed();
  if (IsSkipped()) return;
  openShares({"Public"});
  // The application ends; the device stops; it starts again without a network.
  host.reset();
  delegate.reset();
  stateConnection.disconnect();
  halvio::kit::backgroundPool().waitForDone(30000);
  Model::destroyInstance();
  bed->stopDevice();
  // No network, and the account service out of reach.
  reachability.set(NetworkNone);
  CloudSettings cloud = Model::cloudSettings();
  cloud.baseUrl = "https://127.0.0.1:9";
  Model::setCloudSettings(cloud);
  show();
  ASSERT_TRUE(stateBecomes(Model::State::Cached));
  halvio::app::DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return rowTexts(devices) == QStringList{"Home NAS"}; }, 5000))
      << rowTexts(devices).join(",").toStdString();
  // Not connected, waiting for a sign-in that did not reach the service
  // (with no network, no device at home is tried): the row says so.
  const QString waits =
      "waits for a sign-in: the cloud service is not reached (the cloud service at 127.0.0.1:9: connect: Connection "
      "refused)";
  EXPECT_TRUE(processUntil([&] { return devices->tableModel()->rows()[0].detail == "W" + waits.mid(1); }, 5000))
      << devices->tableModel()->rows()[0].detail.toStdString();
  saveScreenshot(host.get(), "devices-offline");
  devices->openRow(0);
  auto* shares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames() == QStringList{"Public"}; }, 5000))
      << shares->shareNames().join(",").toStdString();
  EXPECT_EQ(halvio::app::rowColor(shares->tableModel()->rows().front()), QColor(Qt::gray)) << "not connected";
  // Why it cannot be used, in the status (before: an empty status line).
  EXPECT_EQ(shares->statusView()->statusText(), "Home NAS " + waits);
  saveScreenshot(host.get(), "shares-offline");
}

}  // namespace
}  // namespace halvio::test
