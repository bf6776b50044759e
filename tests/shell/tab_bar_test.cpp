// The root tab bar: the sign-in prompt, the tabs, and the hand-over of a
// file from another program through the folder chooser to the upload into
// the test bed's real smbd; the keys that switch tabs.
#include "shell/shell_fixture.h"

#include <QAction>
#include <filesystem>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QFontMetricsF>
#include <QTest>

#include "app/kit/modal_host.h"
#include "app/screens/devices_view_controller.h"
#include "app/screens/login_view_controller.h"
#include "app/screens/shares_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/root_screens.h"
#include "app/screens/upload_view_controller.h"
#include "app/shell/my_tab_bar_controller.h"
#include "app/shell/tap_detecting_window.h"
#include "app/kit/text_fit.h"
#include "app/shell/toolbar_title.h"
#include "kit/list_screen.h"

namespace halvio::test {
namespace {

using halvio::app::MyTabBarController;

class RootTabBar : public ShellFixture {
 protected:
  void show() {
    makeDelegate();
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(400, 600);
    tabs = new MyTabBarController(halvio::app::makeAppScreens());
    tabs->setLoginDelay(100);
    host->setRoot(tabs);
    launch(tabs);
    host->show();
    host->notifyShown();
  }
  QString topName() const { return host->top() ? host->top()->objectName() : QString(); }
  template <typename T>
  T* topScreenAs() const {
    auto* nav = qobject_cast<halvio::kit::NavigationController*>(host->top());
    return nav ? qobject_cast<T*>(nav->topScreen()) : nullptr;
  }
  void TearDown() override {
    host.reset();
    ShellFixture::TearDown();
  }
  std::unique_ptr<halvio::kit::ModalHost> host;
  MyTabBarController* tabs = nullptr;
};

TEST_F(RootTabBar, HoldsTheTabsAndPromptsForSignInOneDelayLaterWithoutCredentials) {
  show();
  EXPECT_EQ(tabs->tabBar()->count(), 3);
  EXPECT_EQ(tabs->selectedIndex(), 0);
  EXPECT_EQ(tabs->devicesNavigation()->rootScreen()->objectName(), "devicesScreen");
  EXPECT_TRUE(tabs->devicesNavigation()->rootScreen()->isViewLoaded()) << "tabs preloaded";
  EXPECT_TRUE(tabs->loginPending());
  EXPECT_NE(topName(), "loginNavigation") << "not at once";
  saveScreenshot(host.get(), "root-tab-bar-devices");
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 2000));
  saveScreenshot(host.get(), "sign-in-prompt");
  // A second prompt while one is shown presents nothing more.
  tabs->delayedLogin();
  EXPECT_EQ(host->top()->presentedScreen(), nullptr);
  tabs->setSelectedIndex(2);
  host->top()->dismiss();
  processFor(50);
  saveScreenshot(host.get(), "root-tab-bar-settings");
}

TEST_F(RootTabBar, NoNetworkNoPromptAndTheModelsStatesPromptAsTheyShould) {
  reachability.set(NetworkNone);
  show();
  processFor(400);
  EXPECT_EQ(host->top(), tabs) << "no network: no sign-in screen";
  reachability.set(NetworkWiFi);
  processFor(300);
  EXPECT_EQ(host->top(), tabs) << "nor when the network returns";
  // State 4 with a password held prompts nothing; without one (a sign-out from
  // the settings) it prompts, as state 0 does.
  delegate->setPassword("kept");
  tabs->modelStateChanged(Model::State::Logout);
  EXPECT_FALSE(tabs->loginPending());
  delegate->setPassword("");
  tabs->modelStateChanged(Model::State::Logout);
  EXPECT_TRUE(tabs->loginPending());
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 2000));
  host->top()->dismiss();
  processFor(20);
  Model::instance()->setState(Model::State::Initial);
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 2000));
}

// A sign-out asks for the sign-in screen twice (at Logout and at Initial):
// when the user has signed in again on the first before the second's delay
// ends, the second shows nothing over the signed-in tabs.
TEST_F(RootTabBar, ASignInAskedForBeforeTheUserSignedInAgainIsNotShownAfterIt) {
  show();
  ASSERT_TRUE(tabs->loginPending());
  Model::instance()->setState(Model::State::Online);
  ASSERT_TRUE(processUntil([&] { return !tabs->loginPending(); }, 2000));
  EXPECT_EQ(host->top(), tabs) << "no sign-in screen over a signed-in user";
}

TEST_F(RootTabBar, AFileHandedOverWhileSignedOutIsUploadedAfterSignInToTheChosenFolder) {
  startBed();
  if (IsSkipped()) return;
  const std::string content(300000, 'h');
  writeFile(home.path() + "/handed over.txt", content);
  show();
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/handed over.txt")));
  // Sign in on the sign-in screen.
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 2000));
  auto* signIn = topScreenAs<halvio::app::LoginViewController>();
  ASSERT_NE(signIn, nullptr);
  signIn->userField()->setText(QString::fromStdString(bed->options().user));
  signIn->passwordField()->setText(QString::fromStdString(bed->options().password));
  signIn->loginButton()->click();
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  // Online: the chooser comes up with the devices.
  ASSERT_TRUE(processUntil([&] { return topName() == "choose_folderNavigation"; }, 5000));
  auto* chooser = qobject_cast<halvio::kit::NavigationController*>(host->top());
  auto* devices = qobject_cast<halvio::app::DevicesViewController*>(chooser->topScreen());
  ASSERT_NE(devices, nullptr);
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 10000));
  saveScreenshot(host.get(), "choose-folder-devices");
  devices->openRow(0);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(chooser->topScreen());
  ASSERT_NE(shares, nullptr);
  const QString shareName = QString::fromStdString(bed->options().share);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains(shareName); }, 20000))
      << shares->statusView()->statusText().toStdString();
  saveScreenshot(host.get(), "choose-folder-shares");
  shares->openRow(shares->shareNames().indexOf(shareName));
  auto* root = qobject_cast<halvio::app::RemoteFilesViewController*>(chooser->topScreen());
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(processUntil([&] { return root->liveListings() > 0; }, 20000));
  int documentsRow = -1;
  for (int row = 0; row < root->rowCount(); ++row)
    if (root->rowView(row).name == "Documents") documentsRow = row;
  ASSERT_GE(documentsRow, 0);
  root->selectRow(documentsRow);
  auto* documents = qobject_cast<halvio::app::RemoteFilesViewController*>(chooser->topScreen());
  ASSERT_NE(documents, nullptr);
  ASSERT_NE(documents, root);
  ASSERT_TRUE(processUntil([&] { return documents->liveListings() > 0; }, 20000));
  saveScreenshot(host.get(), "choose-folder-documents");
  ASSERT_NE(documents->chooseButton(), nullptr);
  documents->chooseButton()->click();
  ASSERT_TRUE(processUntil([&] { return topName() == "uploadNavigation"; }, 5000));
  auto* upload = topScreenAs<halvio::app::UploadViewController>();
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(processUntil([&] { return upload->finished(); }, 20000));
  saveScreenshot(host.get(), "upload-finished");
  EXPECT_EQ(upload->errorText().toStdString(), "");
  EXPECT_EQ(upload->progress(), 1.0);
  EXPECT_EQ(upload->leftItem(), nullptr);
  EXPECT_EQ(upload->rightItem(), upload->doneItem());
  EXPECT_TRUE(tabs->remoteUrl().endsWith("/Documents"));
  EXPECT_EQ(readFile(bed->sharePath() + "/Documents/handed over.txt"), content);
  upload->doneItem()->trigger();
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));
}

// Two files handed over one after the other, the first chooser still open:
// each chooser names its own file and uploads that file into the folder
// chosen in it (the file the user kept there before is replaced only by the
// file of its own name).
TEST_F(RootTabBar, EachFileHandedOverGoesWhereItsOwnChooserSays) {
  startBed();
  if (IsSkipped()) return;
  const std::string first(120000, '1'), second(80000, '2');
  writeFile(home.path() + "/first.txt", first);
  writeFile(home.path() + "/second.txt", second);
  storeCredentials();
  show();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  const QString shareName = QString::fromStdString(bed->options().share);
  // Walks the chooser on top to the share's root, then into folder (when
  // given), and chooses it; returns the chooser's devices title.
  auto chooseIn = [&](const QString& folder, QString& title) {
    auto* chooser = qobject_cast<halvio::kit::NavigationController*>(host->top());
    ASSERT_NE(chooser, nullptr);
    auto* devices = qobject_cast<halvio::app::DevicesViewController*>(chooser->rootScreen());
    ASSERT_NE(devices, nullptr);
    title = devices->title();
    ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 10000));
    devices->openRow(0);
    auto* shares = qobject_cast<halvio::app::SharesViewController*>(chooser->topScreen());
    ASSERT_NE(shares, nullptr);
    ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains(shareName); }, 20000));
    shares->openRow(shares->shareNames().indexOf(shareName));
    auto* at = qobject_cast<halvio::app::RemoteFilesViewController*>(chooser->topScreen());
    ASSERT_NE(at, nullptr);
    if (!folder.isEmpty()) {
      ASSERT_TRUE(processUntil([&] { return at->liveListings() > 0; }, 20000));
      int row = -1;
      for (int r = 0; r < at->rowCount(); ++r)
        if (at->rowView(r).name == folder) row = r;
      ASSERT_GE(row, 0);
      at->selectRow(row);
      at = qobject_cast<halvio::app::RemoteFilesViewController*>(chooser->topScreen());
      ASSERT_NE(at, nullptr);
    }
    ASSERT_NE(at->chooseButton(), nullptr);
    at->chooseButton()->click();
  };
  auto uploadEnds = [&](const QString& name) {
    ASSERT_TRUE(processUntil([&] { return topName() == "uploadNavigation"; }, 5000));
    auto* upload = topScreenAs<halvio::app::UploadViewController>();
    ASSERT_NE(upload, nullptr);
    EXPECT_TRUE(tabs->localUrl().endsWith("/" + name)) << tabs->localUrl().toStdString();
    ASSERT_TRUE(processUntil([&] { return upload->finished(); }, 20000));
    EXPECT_EQ(upload->errorText().toStdString(), "");
    upload->doneItem()->trigger();
  };
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/first.txt")));
  ASSERT_TRUE(processUntil([&] { return topName() == "choose_folderNavigation"; }, 5000));
  halvio::kit::Screen* firstChooser = host->top();
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/second.txt")));
  ASSERT_TRUE(processUntil([&] { return host->top() != firstChooser; }, 5000));
  EXPECT_EQ(topName(), "choose_folderNavigation");
  saveScreenshot(host.get(), "choose-folder-second-file");
  // The second chooser is on top: into Documents.
  QString title;
  chooseIn("Documents", title);
  if (HasFatalFailure()) return;
  EXPECT_EQ(title, "Choose a device for second.txt");
  uploadEnds("second.txt");
  if (HasFatalFailure()) return;
  // Back at the first chooser, which still holds its own file: the root.
  ASSERT_TRUE(processUntil([&] { return host->top() == firstChooser; }, 5000));
  chooseIn(QString(), title);
  if (HasFatalFailure()) return;
  EXPECT_EQ(title, "Choose a device for first.txt");
  uploadEnds("first.txt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 5000));
  EXPECT_EQ(readFile(bed->sharePath() + "/Documents/second.txt"), second);
  EXPECT_EQ(readFile(bed->sharePath() + "/first.txt"), first);
  EXPECT_FALSE(std::filesystem::exists(bed->sharePath() + "/Documents/first.txt"));
  EXPECT_FALSE(std::filesystem::exists(bed->sharePath() + "/second.txt"));
}

// Reports of the window's tap detection.
struct TapLog : halvio::app::TapDetectingWindowDelegate {
  void userDidTapWebView(const QStringList& point) override { taps << point; }
  QList<QStringList> taps;
};

TEST(TabKeys, TheDesktopsKeysSwitchTabsWhileTheTabsAreShown) {
  qtApp();
  halvio::kit::ModalHost host;
  host.resize(360, 480);
  auto* tabs = new halvio::kit::TabBarController;
  auto* one = new ListScreen("One");
  auto* two = new ListScreen("Two");
  auto* three = new ListScreen("Three");
  tabs->setViewControllers({one, two, three});
  host.setRoot(tabs);
  host.show();
  host.notifyShown();
  QApplication::setActiveWindow(&host);
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int expected;
  } keys[] = {
      {Qt::Key_Tab, Qt::ControlModifier, 1},
      {Qt::Key_PageDown, Qt::ControlModifier, 2},
      {Qt::Key_Tab, Qt::ControlModifier, 0},  // round the end
      {Qt::Key_PageUp, Qt::ControlModifier, 2},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 1},
      {Qt::Key_1, Qt::ControlModifier, 0},
      {Qt::Key_3, Qt::ControlModifier, 2},
  };
  for (const auto& k : keys) {
    QTest::keyClick(host.focusWidget(), k.key, k.modifiers);
    EXPECT_EQ(tabs->selectedIndex(), k.expected) << QKeySequence(k.key | k.modifiers).toString().toStdString();
    EXPECT_EQ(host.focusWidget(), tabs->selectedScreen()->focusProxy()) << "the tab's list takes the focus";
  }
  // Under a presented screen the tabs are not shown: the keys are its own.
  auto* modal = new ListScreen("Modal");
  tabs->present(modal);
  QTest::keyClick(host.focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(tabs->selectedIndex(), 2);
}

TEST(TapDetectingWindow, ASingleClickIsReportedLaterADoubleClickNotAndOutsideNever) {
  qtApp();
  TapLog log;
  halvio::app::TapDetectingWindow window;
  auto* content = new QWidget;
  auto* observed = new QWidget(content);
  observed->setGeometry(0, 0, 100, 100);
  auto* outside = new QWidget(content);
  outside->setGeometry(100, 0, 100, 100);
  window.setCentralWidget(content);
  window.resize(200, 100);
  window.show();
  window.setViewToObserve(observed);
  window.setControllerThatObserves(&log);
  QTest::mouseClick(observed, Qt::LeftButton, {}, QPoint(10, 20));
  processFor(200);
  EXPECT_TRUE(log.taps.isEmpty()) << "0.5 s later";
  ASSERT_TRUE(processUntil([&] { return log.taps.size() == 1; }, 1000));
  EXPECT_EQ(log.taps[0], (QStringList{"10.000000", "20.000000"}));
  QTest::mouseDClick(observed, Qt::LeftButton, {}, QPoint(30, 30));
  QTest::mouseClick(outside, Qt::LeftButton, {}, QPoint(10, 10));
  processFor(700);
  EXPECT_EQ(log.taps.size(), 1);
  TapLog other;
  window.clearController(&other);
  EXPECT_EQ(window.controllerThatObserves(), &log) << "a former observer leaves the current one";
  window.clearController(&log);
  EXPECT_EQ(window.controllerThatObserves(), nullptr);
  EXPECT_EQ(window.viewToObserve(), nullptr);
}

// A title a little too long for its 300 px shrinks to fit on one line, never
// below half its size (nor 8.5 points); one far too long keeps its size and
// wraps, whole (half its size over three lines was not readable).
TEST(ToolbarTitle, ALongTitleShrinksToFitOrWrapsAtItsSize) {
  qtApp();
  auto* label = halvio::app::makeToolbarTitleItem("Home NAS");
  EXPECT_EQ(label->size(), QSize(300, 20));
  EXPECT_EQ(label->alignment(), Qt::AlignCenter);
  const qreal base = label->font().pointSizeF();
  // Just wider than the label at its size: a shrink of a few per cent fits it.
  QString title = "A long device name";
  while (QFontMetricsF(label->font()).horizontalAdvance(title) <= 302) title += "e";
  label->setTitle(title);
  EXPECT_LT(label->font().pointSizeF(), base);
  EXPECT_GE(label->font().pointSizeF(), base * 0.5);
  EXPECT_LE(QFontMetricsF(label->font()).horizontalAdvance(title), label->width());
  label->setTitle(QString("A very long device name ").repeated(4));
  EXPECT_EQ(label->font().pointSizeF(), base) << "too long to fit at a legible size: wrapped at its size";
  EXPECT_EQ(halvio::kit::withoutBreaks(label->text()), QString("A very long device name ").repeated(4));
  delete label;
}

}  // namespace
}  // namespace halvio::test
