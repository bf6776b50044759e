// The devices screen: the picture of a device by its model, the rows and the
// placeholder, a pull that re-lists, leaving a device (the one the row
// showed, even after a relisting moved it) with its catalogue, a row
// opening the shares of the device it showed, and the application's end
// while that share list still runs.
#include "screens/screens_fixture.h"

#include "kit/drawn_texts.h"

#include "app/kit/main_queue.h"
#include "app/screens/device_images.h"
#include "app/screens/device_problem.h"
#include "doubles/cloud/cloud_service_double.h"
#include "model/db/db_helper.h"

#include <thread>

namespace halvio::test {
namespace {

using halvio::app::DevicesViewController;
using halvio::app::imageNameForDevice;

TEST(DeviceImage, TheModelIsLookedUpWithoutSpacesInLowerCaseWithTheStateSuffix) {
  struct Case {
    const char* model;
    bool connected;
    const char* image;
  };
  const Case cases[] = {
      {"", true, "Storage.png"},
      {"", false, "Storage_Offline.png"},
      {"NX200", true, "Storage.png"},       // not in the table
      {"Router", false, "Router_Offline.png"},
      {" R o u t E r ", true, "Router.png"},  // spaces dropped, letters lowered
      {"HR 1200", true, "Router.png"},
      {"routers", true, "Storage.png"},       // exact match only
      {"hr1200x", false, "Storage_Offline.png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(imageNameForDevice(c.model, c.connected), c.image) << '"' << c.model << '"' << c.connected;
}

class DevicesScreen : public ScreensFixture {
 protected:
  void addCloudDevice(const std::string& id, const std::string& alias) {
    CloudDevice device;
    device.username = id;
    device.alias = alias;
    device.id = "c-" + id;
    device.serial = "SN-" + id;
    device.model = "Router";
    device.owner = bed->options().user;
    device.online = false;
    bed->cloud().addDevice(device);
  }
  QStringList deviceIds() {
    QStringList ids;
    for (const auto& d : Model::instance()->devices()) ids << QString::fromStdString(d->id());
    return ids;
  }
  // Opens the shares of the signed-in bed's device, not connected, so that
  // its share list waits at the gate on the device's queue.
  void openSharesHeldAtTheGate(ConnectGate& gate) {
    boost::shared_ptr<Device> nas = devicesScreen()->deviceAt(0);
    ASSERT_NE(nas, nullptr);
    if (nas->isConnected()) nas->disconnect(true);
    devicesScreen()->openRow(0);
    ASSERT_NE(qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen()), nullptr);
    ASSERT_TRUE(gate.waitForConnect(20000)) << "the share list connects the device";
  }
};

// A refusal by a device whose session is a guest's says why and what to do
// (an upload refused while the row says "Connected as guest"); any other
// cause, or a refusal in a session of the account, stands as it is.
TEST(GuestSessionReason, ARefusalInAGuestSessionSaysWhy) {
  const boost::shared_ptr<Device> device = makeDevice("dev-g", "Home NAS");
  const QString refused = "Access denied (SMB status 0xc0000022)";
  const QString why = refused + ": the device took the account's credentials as a guest's, and guests may not do "
                                "that here; sign in with a user of the device (the share's settings)";
  struct Case {
    bool guest;
    QString cause;
    QString said;
  };
  const Case cases[] = {
      {true, refused, why},
      {true, "NT_STATUS_ACCESS_DENIED: access denied", "NT_STATUS_ACCESS_DENIED: access denied: " + why.mid(refused.size() + 2)},
      {true, "Home NAS is not reachable: connection refused", "Home NAS is not reachable: connection refused"},
      {false, refused, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause.toStdString() + (c.guest ? " (guest)" : ""));
    device->answeredOverSmb(c.guest);
    EXPECT_EQ(halvio::app::withGuestSessionReason(c.cause, device.get()), c.said);
  }
  EXPECT_EQ(halvio::app::withGuestSessionReason(refused, nullptr), refused);
}

TEST_F(DevicesScreen, SignedOutWithNoDevicesHasNoRowAndSignedInWithNoneOnePlaceholder) {
  show();
  DevicesViewController* devices = devicesScreen();
  devices->reloadData();
  EXPECT_EQ(devices->tableModel()->rowCount(), 0);
  EXPECT_FALSE(devices->canEditRow(0));
  // The sign-in state as the Model announces it (no devices known).
  devices->deviceListStep(false);
  EXPECT_EQ(devices->statusView()->statusText(), "Updating the list of devices...");
  EXPECT_TRUE(devices->requesting());
  devices->deviceListStep(true);
  EXPECT_EQ(devices->statusView()->statusText(), "Devices list updated");
  EXPECT_FALSE(devices->requesting());
  EXPECT_EQ(devices->tableModel()->rowCount(), 0) << "signed out: no placeholder";
  struct Case {
    int state;
    const char* status;
  };
  const Case cases[] = {{Model::State::Initial, "Signed out"},
                        {Model::State::Login, "Signing in..."},
                        {Model::State::Online, "Signed in"},
                        {Model::State::Logout, "Signing out..."}};
  for (const Case& c : cases) {
    devices->modelStateChanged(c.state);
    EXPECT_EQ(devices->statusView()->statusText(), c.status) << c.state;
  }
  devices->modelStateChanged(Model::State::Cached);
  EXPECT_EQ(devices->statusView()->statusText(), "Signing out...") << "state 1 changes nothing";
  // Signed in (the service is out of reach: the list stays empty): one
  // placeholder row, not editable; none while a request runs.
  Model::instance()->setState(Model::State::Online);
  ASSERT_TRUE(processUntil([&] { return !devices->requesting() && devices->tableModel()->rowCount() == 1; }, 20000));
  EXPECT_EQ(rowTexts(devices), QStringList{"No devices in this account"});
  EXPECT_FALSE(devices->tableModel()->rows()[0].enabled);
  EXPECT_FALSE(devices->canEditRow(0));
  devices->openRow(0);
  EXPECT_EQ(devicesNav()->depth(), 1);
  saveScreenshot(host.get(), "devices-none");
  devices->deviceListStep(false);
  EXPECT_EQ(devices->tableModel()->rowCount(), 0);
}

TEST_F(DevicesScreen, APullReListsTheDevicesAndAnsweringNoToLeavingKeepsThem) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  ASSERT_EQ(rowTexts(devices), QStringList{"Home NAS"});
  addCloudDevice("attic-box", "Attic");
  // A pull of the list beyond 50 points refreshes it.
  ASSERT_TRUE(processUntil([&] { return !devices->statusView()->refreshing(); }, 10000));
  devices->statusView()->scrollViewDidEndDragging(devices->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return rowTexts(devices) == QStringList({"Attic", "Home NAS"}); }, 15000))
      << rowTexts(devices).join(",").toStdString();
  EXPECT_EQ(devices->tableModel()->rows()[0].detail, "Offline");
  EXPECT_TRUE(processUntil([&] { return devices->statusView()->statusText() == "Devices list updated"; }, 5000));
  EXPECT_FALSE(devices->requesting());
  saveScreenshot(host.get(), "devices-two");

  devices->askToLeave(1);
  ASSERT_NE(devices->leaveQuestion(), nullptr);
  saveScreenshot(host.get(), "devices-leave-question");
  ASSERT_TRUE(press(devices->leaveQuestion(), "No"));
  processFor(100);
  EXPECT_EQ(deviceIds(), QStringList({"attic-box", "halvio-nas"}));
  EXPECT_EQ(rowTexts(devices), QStringList({"Attic", "Home NAS"}));
}

// An update of the list that fails says why and stays; the service's last
// word on a device ("Online", "Offline") is not shown as if it were fresh.
TEST_F(DevicesScreen, AFailedUpdateSaysWhyAndShowsNoStaleOnlineState) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  addCloudDevice("attic-box", "Attic");
  ASSERT_TRUE(processUntil([&] { return !devices->statusView()->refreshing(); }, 10000));
  devices->statusView()->scrollViewDidEndDragging(devices->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return rowTexts(devices) == QStringList({"Attic", "Home NAS"}); }, 15000));
  ASSERT_TRUE(processUntil([&] { return !devices->requesting(); }, 10000));
  EXPECT_EQ(devices->tableModel()->rows()[0].detail, "Offline");
  bed->cloud().dropMidList(true);
  devices->statusView()->scrollViewDidEndDragging(devices->tableView(), -60);
  ASSERT_TRUE(processUntil(
      [&] { return devices->statusView()->statusText().startsWith("List not updated: "); }, 15000))
      << devices->statusView()->statusText().toStdString();
  EXPECT_TRUE(devices->statusView()->stays());
  EXPECT_FALSE(devices->statusView()->refreshing());
  EXPECT_EQ(rowTexts(devices), QStringList({"Attic", "Home NAS"})) << "the known devices stay";
  EXPECT_EQ(devices->tableModel()->rows()[0].detail, "Not known: the device list was not updated");
  saveScreenshot(host.get(), "devices-update-failed");
  // The next update that works clears both.
  bed->cloud().dropMidList(false);
  devices->statusView()->scrollViewDidEndDragging(devices->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return devices->statusView()->statusText() == "Devices list updated"; }, 15000))
      << devices->statusView()->statusText().toStdString();
  EXPECT_EQ(devices->tableModel()->rows()[0].detail, "Offline");
}

// A sign-in whose device list did not come says so at once, as a pull
// would: the screen does not say "Signed in" over the list that failed.
// Before, the cause showed only after F5.
TEST_F(DevicesScreen, ASignInWhoseListDidNotComeSaysWhyAtOnce) {
  startBed();
  if (IsSkipped()) return;
  bed->cloud().dropMidList(true);
  show();
  signInOnScreen(bed->options().user, bed->options().password);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return !devices->requesting() && host->top() == tabs; }, 15000));
  // The screens' handlers of the Online announcement were posted before
  // this: once it has run, so have they.
  bool after = false;
  halvio::kit::postToMain(host.get(), [&after] { after = true; });
  ASSERT_TRUE(processUntil([&] { return after; }, 5000));
  EXPECT_TRUE(devices->statusView()->statusText().startsWith("List not updated: "))
      << devices->statusView()->statusText().toStdString();
  EXPECT_TRUE(devices->statusView()->stays());
}

TEST_F(DevicesScreen, LeavingActsOnTheDeviceTheRowShowedAndRemovesItsCatalogue) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  boost::shared_ptr<Device> nas = devices->deviceAt(0);
  ASSERT_EQ(nas->id(), "halvio-nas");
  // The device's shares are in the catalogue.
  { LockedShares ignored = nas->shares(true); }
  ASSERT_TRUE(processUntil([&] { return nas->lockShare("Public").second != nullptr; }, 20000)) << nas->sharesError();
  // The question is asked for row 0, Home NAS; meanwhile a relisting puts
  // another device at row 0.
  devices->askToLeave(0);
  addCloudDevice("attic-box", "Attic");
  Model::instance()->refreshDevices();
  ASSERT_EQ(deviceIds(), QStringList({"attic-box", "halvio-nas"}));
  ASSERT_TRUE(press(devices->leaveQuestion(), "Yes"));
  EXPECT_EQ(deviceIds(), QStringList{"attic-box"}) << "Home NAS left, not what sits at row 0 now";
  processFor(100);
  EXPECT_EQ(rowTexts(devices), QStringList{"Attic"});
  EXPECT_TRUE(processUntil(
      [&] {
        for (const CloudCall& call : bed->cloud().calls())
          if (call.method == "unregister" && call.moniker == "/root/devices/c1") return true;
        return false;
      },
      10000));
  // The catalogue no longer holds the device nor its shares.
  ASSERT_TRUE(processUntil(
      [&] {
        DbHelper db;
        std::vector<boost::shared_ptr<Device>> stored;
        db.getDevices(stored);
        for (const auto& d : stored)
          if (d->id() == "halvio-nas") return false;
        return true;
      },
      10000));
  DbHelper db;
  boost::ptr_vector<Share> shares;
  db.getShares(nas.get(), shares);
  EXPECT_TRUE(shares.empty());
  saveScreenshot(host.get(), "devices-after-leave");
}

TEST_F(DevicesScreen, ARowOpensTheSharesOfTheDeviceItShowedAndNothingForOneThatLeft) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  // The list changes on the core's side; the rows are not rebuilt yet.
  addCloudDevice("attic-box", "Attic");
  Model::instance()->refreshDevices();
  ASSERT_EQ(deviceIds(), QStringList({"attic-box", "halvio-nas"}));
  ASSERT_EQ(devices->deviceAt(0)->id(), "halvio-nas");
  devices->openRow(0);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(shares->device()->id(), "halvio-nas");
  EXPECT_EQ(shares->title(), "Home NAS");
  devicesNav()->popToRoot();
  processFor(100);
  // A device that left the list between display and tap opens nothing.
  devices->reloadData();
  boost::shared_ptr<Device> attic = devices->deviceAt(0);
  ASSERT_EQ(attic->id(), "attic-box");
  ASSERT_TRUE(Model::instance()->leaveDevice(attic));
  devices->openRow(0);
  EXPECT_EQ(devicesNav()->depth(), 1);
}

// A device that cannot be reached says why on its row: its name, not
// connected, and the cause the core recorded; back in reach, "Connected".
TEST_F(DevicesScreen, ADeviceThatCannotBeReachedShowsItsNameAndCause) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  boost::shared_ptr<Device> device = devices->deviceAt(0);
  ASSERT_TRUE(device->connect(true) || device->isConnected());
  ASSERT_TRUE(processUntil([&] { return devices->tableModel()->rows()[0].detail == "Connected"; }, 10000));
  // The cause as the core recorded it; what the folder's status and alert say
  // names the device once, whether the cause names it or not.
  // The row's title is the name, so its detail does not say it again.
  const struct {
    const char* cause;
    const char* problem;
    const char* detail;
  } cases[] = {
      {"the device did not answer (connection refused)", "Home NAS: the device did not answer (connection refused)",
       "Not connected: the device did not answer (connection refused)"},
      {"Home NAS is not reachable: connection refused", "Home NAS is not reachable: connection refused",
       "Not reachable: connection refused"},
  };
  for (const auto& c : cases) {
    ConnectFailure failure(c.cause);
    device->disconnect(true);
    device->connect(true);
    ASSERT_FALSE(device->isConnected());
    const QString detail = QString::fromUtf8(c.detail);
    ASSERT_TRUE(processUntil([&] { return devices->tableModel()->rows()[0].detail == detail; }, 10000))
        << devices->tableModel()->rows()[0].detail.toStdString();
    EXPECT_EQ(devices->tableModel()->rows()[0].text, "Home NAS");
    EXPECT_EQ(halvio::app::deviceProblemText(*device), c.problem);
    const QStringList drawn = drawnTexts(devices->tableView()->viewport());
    EXPECT_TRUE(drawn.contains("Home NAS")) << drawn.join(" | ").toStdString();
    EXPECT_TRUE(drawn.contains(detail)) << drawn.join(" | ").toStdString();
    saveScreenshot(host.get(), "devices-not-reachable");
  }
  ASSERT_TRUE(device->connect(true));
  ASSERT_TRUE(processUntil([&] { return devices->tableModel()->rows()[0].detail == "Connected"; }, 10000));
  // A session the server set up as guest for the account's credentials is
  // named so on the row, until a session takes them again.
  device->answeredOverSmb(true);
  ASSERT_TRUE(processUntil(
      [&] {
        return devices->tableModel()->rows()[0].detail ==
               "Connected as guest: the device did not take the account's credentials";
      },
      10000))
      << devices->tableModel()->rows()[0].detail.toStdString();
  device->answeredOverSmb(false);
  ASSERT_TRUE(processUntil([&] { return devices->tableModel()->rows()[0].detail == "Connected"; }, 10000));
}

// Reaches every device through the tunnel, at a tunnel address, while it
// lives (nothing answers there: the rows only show the state).
class TunnelConnect {
 public:
  TunnelConnect() : m_previous(DeviceConnector::installed()) {
    DeviceConnector::install(boost::shared_ptr<DeviceConnector>(new Tunnel));
  }
  ~TunnelConnect() { DeviceConnector::install(m_previous); }

 private:
  class Tunnel : public DeviceConnector {
   public:
    std::int32_t connect(Device&, std::string& address) override {
      address = "5.0.0.7";
      return Device::Vpn;
    }
    void disconnect(Device&) override {}
  };
  boost::shared_ptr<DeviceConnector> m_previous;
};

// A device whose connect failed never reads "Online": its row shows the
// device's last connect result until the next one has its own, whichever
// way the device is reached. A failed connect (the tunnel's cause) stays
// through a list update that works; while a new try runs, "Connecting..."
// stands beside the last cause; a device reached through the tunnel whose
// link the peer network lost says so.
TEST_F(DevicesScreen, ARowShowsTheDevicesLastConnectResultUntilTheNextOne) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  boost::shared_ptr<Device> device = devices->deviceAt(0);
  ASSERT_TRUE(device);
  const auto detail = [&] { return devices->tableModel()->rows()[0].detail; };
  const auto shows = [&](const QString& text) { return processUntil([&] { return detail() == text; }, 10000); };
  ASSERT_TRUE(processUntil([&] { return !devices->requesting(); }, 10000));
  ASSERT_TRUE(shows("Online")) << detail().toStdString();

  const QString failed =
      "Cannot be reached: it is not on the local network, and the peer network cannot reach it (no answer)";
  {
    ConnectFailure failure(
        "Home NAS cannot be reached: it is not on the local network, and the peer network cannot reach it "
        "(no answer)");
    device->connect(true);
    ASSERT_FALSE(device->isConnected());
  }
  ASSERT_TRUE(shows(failed)) << detail().toStdString();
  // The service's word on the device is not the device's own result.
  devices->statusView()->scrollViewDidEndDragging(devices->tableView(), -60);
  ASSERT_TRUE(processUntil([&] { return devices->statusView()->statusText() == "Devices list updated"; }, 15000))
      << devices->statusView()->statusText().toStdString();
  EXPECT_EQ(detail(), failed);
  saveScreenshot(host.get(), "devices-connect-failed");

  // A new try: its wait beside the last cause, recorded as the row changes.
  QStringList seen;
  QObject recorder;  // goes before seen
  QObject::connect(devices->tableModel(), &QAbstractItemModel::dataChanged, &recorder, [&] { seen << detail(); });
  QObject::connect(devices->tableModel(), &QAbstractItemModel::modelReset, &recorder, [&] { seen << detail(); });
  {
    ConnectGate gate;
    ASSERT_TRUE(device->connect(false));
    ASSERT_TRUE(gate.waitForConnect(20000));
    EXPECT_TRUE(shows("Connecting... Last try: " + failed)) << detail().toStdString();
    saveScreenshot(host.get(), "devices-connecting-after-failure");
    gate.release();
    ASSERT_TRUE(shows("Not connected: the device did not answer (held by the test)")) << detail().toStdString();
  }
  EXPECT_FALSE(seen.contains("Online")) << seen.join(" | ").toStdString();

  // Through the tunnel: connected, then the peer network loses its link.
  TunnelConnect tunnel;
  ASSERT_TRUE(device->connect(true));
  ASSERT_TRUE(shows("Connected")) << detail().toStdString();
  Model::instance()->onPeerDisconnected(device->id().c_str());
  EXPECT_TRUE(shows("Not reachable: the peer network lost its link to it")) << detail().toStdString();
  EXPECT_FALSE(seen.contains("Online")) << seen.join(" | ").toStdString();
}

// The application ends while a device's share list still runs (the device
// does not answer its connect): the end waits for it, and says so when it
// outlasts the end's limit; after an end that reported success nothing of
// the core runs on under the program's end.
TEST_F(DevicesScreen, TheEndWaitsForAShareListStillRunningWithinItsLimit) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  ConnectGate gate;
  openSharesHeldAtTheGate(gate);
  if (HasFatalFailure()) return;
  // The device answers (fails) once the Model has gone, while the end waits.
  std::thread device([&gate] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Model::existing() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.release();
  });
  const bool ended = delegate->applicationWillTerminate();
  const int running = TasksQueue::runningWorkers();
  device.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(running, 0) << "task queue workers still ran after the end";
}

TEST_F(DevicesScreen, AShareListThatOutlastsTheEndsLimitIsReported) {
  startBed();
  if (IsSkipped()) return;
  halvio::app::AppDelegate::Options options;
  options.exitWorkLimit = std::chrono::milliseconds(300);
  makeDelegate(nullptr, options);
  signInToBed();
  ConnectGate gate;
  openSharesHeldAtTheGate(gate);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(delegate->applicationWillTerminate()) << "a share list still runs";
  EXPECT_GT(TasksQueue::runningWorkers(), 0);
  gate.release();
  EXPECT_TRUE(TasksQueue::waitForWorkers(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace halvio::test
