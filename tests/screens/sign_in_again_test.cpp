// Signing out in the settings and in again while the devices tab shows a
// folder of a device: the screens left open come back to life when the
// account still has the device, and the tab returns to the devices list when
// it does not. Never grey rows that nothing will change.
#include <QTest>

#include "app/screens/devices_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "doubles/cloud/cloud_service_double.h"
#include "screens/screens_fixture.h"

namespace halvio::test {
namespace {

using halvio::app::RemoteFilesViewController;
using halvio::app::SharesViewController;

class SignInAgain : public ScreensFixture {
 protected:
  // Devices › the bed's device › its share › "Documents", each listed live.
  RemoteFilesViewController* openDocuments() {
    devicesScreen()->openRow(0);
    auto* shares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
    if (!shares) return nullptr;
    const QString share = QString::fromStdString(bed->options().share);
    EXPECT_TRUE(processUntil([&] { return shares->shareNames().contains(share); }, 20000));
    shares->browse(share);
    auto* root = qobject_cast<RemoteFilesViewController*>(devicesNav()->topScreen());
    if (!root || !processUntil([&] { return root->liveListings() > 0; }, 20000)) return nullptr;
    for (int row = 0; row < root->rowCount(); ++row)
      if (root->rowView(row).name == "Documents") root->selectRow(row);
    auto* documents = qobject_cast<RemoteFilesViewController*>(devicesNav()->topScreen());
    if (documents == root || !processUntil([&] { return documents->liveListings() > 0; }, 20000)) return nullptr;
    return documents;
  }

  // Signs out with the settings' button and waits for the sign-in screen.
  void signOutInSettings() {
    tabs->setSelectedIndex(2);
    auto* nav = qobject_cast<halvio::kit::NavigationController*>(tabs->selectedScreen());
    auto* settingsScreen = qobject_cast<halvio::app::SettingsViewController*>(nav->rootScreen());
    ASSERT_NE(settingsScreen, nullptr);
    ASSERT_TRUE(processUntil([&] { return settingsScreen->logoutButton()->isEnabled(); }, 5000));
    settingsScreen->logoutButton()->click();
    ASSERT_TRUE(processUntil([&] { return Model::instance()->state() == Model::State::Initial; }, 20000));
  }
};

TEST_F(SignInAgain, TheScreensLeftOpenReconnectOrTheTabReturnsToTheDevices) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  const std::string emptyList =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xs:znl><xs:transaction><xs:response><xs:result><xs:get-s>"
      "<Device_Collection></Device_Collection></xs:get-s></xs:result></xs:response></xs:transaction></xs:znl>";
  struct Case {
    const char* what;
    bool accountKeepsDevice;
  };
  // The second case signs in to an account without the device (as another
  // user's would be): the first case leaves the device connected again.
  const Case cases[] = {{"the account still has the device", true}, {"the account no longer has it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs->setSelectedIndex(0);
    RemoteFilesViewController* documents = openDocuments();
    ASSERT_NE(documents, nullptr);
    QPointer<RemoteFilesViewController> guard(documents);
    const boost::shared_ptr<Device> device = documents->device();
    const int listings = documents->liveListings();
    ASSERT_EQ(devicesNav()->depth(), 4);

    signOutInSettings();
    ASSERT_TRUE(processUntil([&] { return device->state() == Device::SignedOut; }, 5000));
    ASSERT_TRUE(processUntil([&] { return documents->rowCount() > 0 && documents->rowView(0).grey; }, 5000));
    if (!c.accountKeepsDevice) bed->cloud().rawBodyFor("getalldevices", emptyList);
    signInOnScreen(bed->options().user, bed->options().password);
    ASSERT_TRUE(stateBecomes(Model::State::Online));
    tabs->setSelectedIndex(0);
    if (c.accountKeepsDevice) {
      // Reconnected and listed again, as when the folder was opened: the
      // same screens, live.
      ASSERT_TRUE(processUntil([&] { return guard && guard->liveListings() > listings; }, 20000))
          << "device state " << device->state() << ", status \"" << documents->statusText().toStdString() << "\"";
      EXPECT_TRUE(device->isConnected());
      EXPECT_EQ(devicesNav()->topScreen(), documents);
      EXPECT_EQ(devicesNav()->depth(), 4);
      ASSERT_TRUE(processUntil([&] { return documents->rowCount() > 0 && !documents->rowView(0).grey; }, 5000));
      // (The folder above lists it once more with the fresh folder it hands it.)
      EXPECT_TRUE(processUntil([&] { return documents->statusText() == "Connected (local network)"; }, 10000))
          << documents->statusText().toStdString();
      saveScreenshot(host.get(), "sign-in-again-folder-live");
      devicesNav()->popToRoot();
      processFor(50);
    } else {
      // Nothing above the list can be used: the tab is back at the list.
      ASSERT_TRUE(processUntil([&] { return devicesNav()->depth() == 1; }, 20000));
      EXPECT_EQ(devicesNav()->topScreen(), devicesScreen());
      EXPECT_EQ(devicesScreen()->deviceAt(0), nullptr);
      saveScreenshot(host.get(), "sign-in-again-device-gone");
    }
  }
}

// The device was not reachable when the user signed out; it is back when
// they sign in again: the devices list shows no cause from before.
TEST_F(SignInAgain, TheDevicesListShowsNoCauseFromBeforeTheSignOut) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  tabs->setSelectedIndex(0);
  halvio::app::DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 10000));
  const boost::shared_ptr<Device> device = devices->deviceAt(0);
  bed->stopDevice();
  { LockedShares asked = device->shares(true); }
  ASSERT_TRUE(processUntil(
      [&] { return devices->tableModel()->rows()[0].detail == "Not reachable: connection refused"; }, 30000))
      << devices->tableModel()->rows()[0].detail.toStdString();
  bed->startSmbd();

  signOutInSettings();
  signInOnScreen(bed->options().user, bed->options().password);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  tabs->setSelectedIndex(0);
  ASSERT_TRUE(processUntil([&] { return device->state() != Device::SignedOut; }, 20000));
  processFor(500);
  EXPECT_FALSE(devices->tableModel()->rows()[0].detail.contains("Not reachable"))
      << devices->tableModel()->rows()[0].detail.toStdString();
  saveScreenshot(host.get(), "sign-in-again-no-stale-cause");
}

// On a desktop without a keyring the user signs in by hand at each start.
// What the last run left stays theirs: the window's first state, which
// comes before the launch, writes nothing over the settings; the sign-in
// screen fills in the remembered name; the same user signing in keeps the
// cache size and the cached files (another user's would start with the
// default size, as the sign-in screen's test shows).
TEST_F(SignInAgain, ARestartAndASignInByHandOfTheSameUserKeepTheirSettingsAndCachedFiles) {
  startBed();
  if (IsSkipped()) return;
  const std::string user = bed->options().user;
  settings.setValue("username_preference", user);
  settings.setInt("cachesize_preference", 2000);
  settings.setBool("sort_files_by_date", true);
  FileCache& cache = FileCache::instance();
  const std::string url = "smb://" + user + "@halvio-nas/Public/kept.txt", bytes = "a cached copy";
  const std::string copy = cache.store(url.c_str(), bytes.data(), bytes.data() + bytes.size());
  makeDelegate();
  appState.set(halvio::app::AppState::Background);  // the window, not shown yet
  appState.set(halvio::app::AppState::Active);
  show();
  EXPECT_EQ(settings.value("username_preference").value_or(""), user);
  EXPECT_TRUE(settings.boolValue("sort_files_by_date"));
  EXPECT_EQ(delegate->cacheSize(), 2000);
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 5000)) << "no password: asked for";
  auto* login = topScreenAs<halvio::app::LoginViewController>();
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->userField()->text(), QString::fromStdString(user)) << "the remembered name";
  EXPECT_EQ(host->focusWidget(), login->passwordField()) << "typing starts where it is still needed";
  QTest::keyClicks(login->passwordField(), QString::fromStdString(bed->options().password));
  QTest::keyClick(login->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  processFor(50);
  EXPECT_EQ(delegate->cacheSize(), 2000);
  EXPECT_EQ(cache.limit.load(), 2000u * 1000000u);
  EXPECT_EQ(cache.lookup(url.c_str(), false), copy) << "the cached copy stays";
  delegate->writeDefaults();
  EXPECT_EQ(settings.intValue("cachesize_preference"), 2000);
  EXPECT_EQ(settings.value("username_preference").value_or(""), user);
  EXPECT_TRUE(settings.boolValue("sort_files_by_date"));
}

}  // namespace
}  // namespace halvio::test
