// The photo backup settings against the test bed: turning the backup on runs
// the choose-folder flow and the folder picked reaches the backup manager and
// the database; returning without a folder leaves it off; the cellular switch;
// a stored folder on a device the account no longer has.
#include "shell/media_fixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QTest>

#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/screens/photos_settings_view_controller.h"
#include "app/screens/screen_factories.h"
#include "app/services/metered_network.h"

namespace halvio::test {
namespace {

using halvio::app::ChooseFolderDelegate;
using halvio::app::PhotosSettingsViewController;
using halvio::kit::NavigationController;

class PhotosSettings : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    signInAndConnect();
    if (IsSkipped() || HasFatalFailure()) return;
    openWindow();
  }

  // The settings as the root of a navigation stack of their own, presented.
  PhotosSettingsViewController* present(PhotosSettingsViewController* screen) {
    navigation = new NavigationController(screen);
    root->present(navigation);
    EXPECT_TRUE(processUntil([&] { return host->top() == navigation && screen->isAppeared(); }, 2000));
    return screen;
  }

  std::string managerUrl() const { return BackupManager::of(*Model::instance())->backupUrl(); }

  NavigationController* navigation = nullptr;
};

TEST_F(PhotosSettings, AFolderPickedInChooseFolderModeTurnsTheBackupOnInTheManagerAndTheDatabase) {
  if (IsSkipped()) return;
  std::vector<ChooseFolderDelegate*> asked;
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController([&](ChooseFolderDelegate* d) {
    asked.push_back(d);
    return halvio::app::makeFolderScreen(shareRoot, d);
  }));
  EXPECT_EQ(navigation->rightItem(), nullptr);
  EXPECT_EQ(screen->rightItem(), screen->closeButton()) << "the root of its own stack can be closed";
  EXPECT_FALSE(screen->switchOn()->isChecked());
  EXPECT_FALSE(screen->deviceRowShown());
  EXPECT_EQ(screen->footerText(), "");
  saveScreenshot(window.get(), "photo-settings-off");

  screen->switchOn()->click();
  ASSERT_EQ(asked, std::vector<ChooseFolderDelegate*>{screen}) << "without a shares chooser: the devices";
  ASSERT_EQ(navigation->depth(), 2);
  EXPECT_TRUE(managerUrl().empty()) << "nothing is set before a folder is chosen";

  const std::string folder = shareRoot->url() + "/Documents";
  screen->setUrlForBackup(folder, navigation->topScreen());
  EXPECT_TRUE(processUntil([&] { return navigation->depth() == 1 && screen->isAppeared(); }, 2000));
  EXPECT_EQ(managerUrl(), folder);
  EXPECT_EQ(delegate->backupUrl(), folder) << "stored in the database";
  EXPECT_TRUE(screen->switchOn()->isChecked());
  EXPECT_TRUE(screen->deviceRowShown());
  EXPECT_EQ(screen->backupDeviceText(), QString::fromStdString(device->name()));
  EXPECT_EQ(screen->backupFolderText(), "Documents");
  saveScreenshot(window.get(), "photo-settings-on");

  // Off everywhere.
  screen->switchOn()->click();
  EXPECT_TRUE(managerUrl().empty());
  EXPECT_EQ(delegate->backupUrl(), "");
  EXPECT_FALSE(screen->deviceRowShown());

  screen->closeButton()->trigger();
  EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
}

TEST_F(PhotosSettings, ReturningWithoutAFolderShowsTheSwitchOffAgain) {
  if (IsSkipped()) return;
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController(
      [&](ChooseFolderDelegate* d) { return halvio::app::makeFolderScreen(shareRoot, d); }));
  screen->switchOn()->click();
  ASSERT_EQ(navigation->depth(), 2);
  navigation->pop();
  EXPECT_TRUE(processUntil([&] { return screen->isAppeared(); }, 2000));
  EXPECT_FALSE(screen->switchOn()->isChecked());
  EXPECT_FALSE(screen->isBackupPhotos());
  EXPECT_FALSE(screen->deviceRowShown());
  EXPECT_TRUE(managerUrl().empty());
}

// With the keyboard alone: the switch has the focus when the screen comes
// (and again when the user comes back), and Space turns it on.
TEST_F(PhotosSettings, TheSwitchTakesTheFocusAndSpaceTurnsTheBackupOn) {
  if (IsSkipped()) return;
  QApplication::setActiveWindow(window.get());
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController(
      [&](ChooseFolderDelegate* d) { return halvio::app::makeFolderScreen(shareRoot, d); }));
  ASSERT_TRUE(processUntil([&] { return window->focusWidget() == screen->switchOn(); }, 2000))
      << "focused: " << (window->focusWidget() ? window->focusWidget()->objectName().toStdString() : "nothing");
  QTest::keyClick(window->focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(screen->switchOn()->isChecked());
  EXPECT_EQ(navigation->depth(), 2) << "Space starts the choose-folder flow";
  navigation->pop();
  EXPECT_TRUE(processUntil([&] { return screen->isAppeared(); }, 2000));
  EXPECT_EQ(window->focusWidget(), screen->switchOn()) << "back on the screen, the switch has the focus again";
}

// Pushed in the photos tab's stack as the tab does: the arrow keys on the
// switch keep the focus on the screen's own switches, so Escape and
// Backspace still go back.
TEST_F(PhotosSettings, TheArrowKeysKeepTheFocusOnTheScreenAndTheBackKeysWork) {
  if (IsSkipped()) return;
  QApplication::setActiveWindow(window.get());
  for (Qt::Key backKey : {Qt::Key_Escape, Qt::Key_Backspace}) {
    auto* below = new halvio::kit::Screen;
    navigation = new NavigationController(below);
    root->present(navigation);
    ASSERT_TRUE(processUntil([&] { return host->top() == navigation; }, 2000));
    auto* screen = new PhotosSettingsViewController(
        [&](ChooseFolderDelegate* d) { return halvio::app::makeFolderScreen(shareRoot, d); });
    navigation->push(screen);
    ASSERT_TRUE(processUntil([&] { return window->focusWidget() == screen->switchOn(); }, 2000));
    for (Qt::Key arrow : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_Up, Qt::Key_Left, Qt::Key_Down}) {
      QTest::keyClick(window->focusWidget(), arrow);
      QWidget* focused = window->focusWidget();
      EXPECT_TRUE(focused == screen->switchOn() || focused == screen->cellularDataSwitch())
          << "focused: " << (focused ? focused->metaObject()->className() : "nothing");
    }
    QTest::keyClick(window->focusWidget(), backKey);
    EXPECT_TRUE(processUntil([&] { return navigation->topScreen() == below; }, 2000)) << "the back key went back";
    navigation->dismiss();
    ASSERT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
  }
}

TEST_F(PhotosSettings, WithOneDeviceTheSharesOfThatDeviceAreOpenedDirectly) {
  if (IsSkipped()) return;
  ASSERT_EQ(Model::instance()->devices().size(), 1u);
  int devicesAsked = 0;
  boost::shared_ptr<Device> sharesOf;
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController(
      [&](ChooseFolderDelegate* d) {
        ++devicesAsked;
        return halvio::app::makeFolderScreen(shareRoot, d);
      },
      [&](boost::shared_ptr<Device> of, ChooseFolderDelegate* d) {
        sharesOf = of;
        return halvio::app::makeFolderScreen(shareRoot, d);
      }));
  screen->switchOn()->click();
  EXPECT_EQ(devicesAsked, 0);
  EXPECT_EQ(sharesOf, device);
  EXPECT_EQ(navigation->depth(), 2);
}

TEST_F(PhotosSettings, TheCellularSwitchIsStoredAndShowsItsWarning) {
  if (IsSkipped()) return;
  halvio::app::setMeteredNetworkCheckForTests([] { return true; });  // a computer with a modem
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController);
  EXPECT_TRUE(screen->cellularShown());
  for (bool on : {true, false, true}) {
    screen->cellularDataSwitch()->click();
    EXPECT_EQ(delegate->useCellularDataForBackup(), on);
    EXPECT_EQ(BackupManager::of(*Model::instance())->useCellularData(), on);
    EXPECT_EQ(screen->footerText(), on ? halvio::kit::localized("CELL_DATA_WARNING") : QString());
  }
  saveScreenshot(window.get(), "photo-settings-cellular");
  // Shown again, the switch reads the stored value.
  navigation->push(new halvio::kit::Screen);
  navigation->pop();
  EXPECT_TRUE(processUntil([&] { return screen->isAppeared(); }, 2000));
  EXPECT_TRUE(screen->cellularDataSwitch()->isChecked());
  // Where no metered network can exist the switch is not offered; the
  // setting stays as it was.
  halvio::app::setMeteredNetworkCheckForTests([] { return false; });
  navigation->push(new halvio::kit::Screen);
  navigation->pop();
  EXPECT_TRUE(processUntil([&] { return screen->isAppeared(); }, 2000));
  EXPECT_FALSE(screen->cellularShown());
  EXPECT_EQ(screen->footerText(), QString());
  EXPECT_TRUE(delegate->useCellularDataForBackup());
  saveScreenshot(window.get(), "photo-settings-no-modem");
  halvio::app::setMeteredNetworkCheckForTests({});
}

TEST_F(PhotosSettings, AFolderOnADeviceTheAccountNoLongerHasIsDropped) {
  if (IsSkipped()) return;
  delegate->setBackupUrl(std::string("smb://alice@gone-device/Public/Photos"));
  ASSERT_FALSE(managerUrl().empty());
  PhotosSettingsViewController* screen = present(new PhotosSettingsViewController);
  EXPECT_TRUE(managerUrl().empty());
  EXPECT_EQ(delegate->backupUrl(), "");
  EXPECT_FALSE(screen->switchOn()->isChecked());
  EXPECT_EQ(screen->backupDeviceText(), "-");
  // Pushed (not the root of its own stack) it offers no close button.
  auto* pushed = new PhotosSettingsViewController;
  navigation->push(pushed);
  EXPECT_TRUE(processUntil([&] { return pushed->isAppeared(); }, 2000));
  EXPECT_EQ(pushed->rightItem(), nullptr);
}

// Before the device list has come (not signed in yet) a stored folder is kept.
TEST_F(ShellFixture, PhotoSettingsKeepTheFolderWhileNoDeviceIsKnownYet) {
  storeCredentials();
  makeDelegate();
  delegate->setBackupUrl(std::string("smb://alice@halvio-nas/Public/Photos"));
  ASSERT_TRUE(Model::instance()->devices().empty());
  halvio::app::PhotosSettingsViewController screen;
  screen.loadViewIfNeeded();
  screen.notifyWillAppear();
  EXPECT_EQ(BackupManager::of(*Model::instance())->backupUrl(), "smb://alice@halvio-nas/Public/Photos");
  EXPECT_EQ(screen.backupDeviceText(), "-");
  EXPECT_TRUE(screen.switchOn()->isChecked());
}

}  // namespace
}  // namespace halvio::test
