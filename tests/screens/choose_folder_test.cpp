// Choose-folder mode across the devices, shares and folder screens: the
// texts and the Cancel button (on every level) by the kind of chooser, the way back from the
// shares screen, the picked folder's smb URL reaching the chooser, and the
// normal screens unchanged afterwards.
#include "screens/screens_fixture.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/screens/remote_files_view_controller.h"
#include "app/screens/list_cells.h"
#include "app/screens/screen_factories.h"
#include "app/shell/toolbar_title.h"
#include "app/kit/text_fit.h"

namespace halvio::test {
namespace {

using halvio::app::DevicesViewController;
using halvio::app::SharesViewController;

class ChooseFolder : public ScreensFixture {
 protected:
  // The devices screen in choose-folder mode, presented as the tab bar
  // presents it.
  DevicesViewController* presentChooser(RecordingChooser& chooser) {
    auto* devices = new DevicesViewController(&chooser);
    auto* nav = new halvio::kit::NavigationController(devices);
    nav->setObjectName("chooserNavigation");
    tabs->present(nav);
    processFor(50);
    return devices;
  }
};

TEST_F(ChooseFolder, TheTextsAndTheCancelButtonFollowTheChooser) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  struct Case {
    bool forSharing;
    bool cancel;
    const char* deviceText;
    const char* shareText;
  };
  const Case cases[] = {{true, true, "Choose a device for the file", "Choose a share for the file"},
                        {false, false, "Choose a device", "Choose a share"},
                        {false, true, "Choose a device", "Choose a share"}};
  for (const Case& c : cases) {
    RecordingChooser chooser(c.forSharing, c.cancel);
    DevicesViewController* devices = presentChooser(chooser);
    EXPECT_EQ(devices->toolbarTitle(), c.deviceText);
    EXPECT_EQ(devices->leftItem() != nullptr, c.cancel) << "no home symbol in the mode";
    ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 5000));
    devices->openRow(0);
    auto* shares = qobject_cast<SharesViewController*>(devices->navigationController()->topScreen());
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(shares->chooseFolderDelegate(), &chooser);
    EXPECT_EQ(shares->toolbarTitle(), c.shareText);
    EXPECT_EQ(shares->leftItem() != nullptr, c.cancel);
    ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains("Public"); }, 30000));
    if (c.forSharing) saveScreenshot(host.get(), "choose-folder-shares-for-file");
    // The folder levels keep Cancel beside Back.
    shares->browse("Public");
    auto* folder = qobject_cast<halvio::app::RemoteFilesViewController*>(shares->folderScreen());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->leftItem() != nullptr, c.cancel);
    if (c.cancel) {
      halvio::kit::NavigationController* nav = folder->navigationController();
      EXPECT_TRUE(nav->backButton()->isVisible());
      EXPECT_TRUE(nav->leftButton()->isVisible());
      EXPECT_EQ(nav->leftButton()->text(), "Cancel");
    }
    if (c.forSharing) saveScreenshot(host.get(), "choose-folder-folder-back-and-cancel");
    // Cancel (or, without one, the caller) ends the flow.
    if (c.cancel)
      folder->navigationController()->leftButton()->click();
    else
      devices->navigationController()->dismiss();
    ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000)) << c.deviceText;
    EXPECT_TRUE(chooser.urls.empty());
  }
}

// The chooser's title at the bottom is read at its size: a short one stands
// on one line at 420 px and 1280 px ("Choose a share" never wraps); one too
// long for the line shrinks a little when that puts it on one line, else
// keeps its size and wraps, whole; never half its size over lines, and
// never wider than the screen it is on.
TEST_F(ChooseFolder, TheTitleAtTheBottomIsReadAtItsSize) {
  const QString longName = QString(60, 'n');
  const QString longest = QString(251, 'm') + ".pdf";
  struct Case {
    QString title;
    int width;
    bool oneLine;  // else: wraps, at its size
  };
  const Case cases[] = {
      {"Choose a share", 420, true},
      {"Choose a device for the file", 420, true},
      {"Choose a share", 1280, true},
      {"Choose a device for " + longName, 1280, true},
      {"Choose a device for " + longName, 420, false},
      {"Choose a device for " + longest, 420, false},
      {"Choose a device for " + longest, 1280, false},
  };
  const qreal base = QApplication::font().pointSizeF();
  const qreal smallest = std::max(base * 0.5, std::min(base, halvio::app::ToolbarTitleLabel::kSmallestPoints));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.left(40).toStdString() + " at " + std::to_string(c.width) + " px");
    QWidget screen;
    auto* column = new QVBoxLayout(&screen);
    column->addStretch(1);
    QLabel* title = halvio::app::addChooseFolderToolbar(&screen, c.title);
    screen.resize(c.width, 300);
    screen.show();
    processFor(50);
    EXPECT_EQ(screen.width(), c.width) << "the title widened its screen";
    EXPECT_LE(screen.minimumSizeHint().width(), 420);
    EXPECT_EQ(halvio::kit::withoutBreaks(title->text()), c.title) << "whole";
    const qreal size = title->font().pointSizeF();
    const int lineHeight = QFontMetrics(title->font()).lineSpacing();
    const bool oneLine = title->height() < 2 * lineHeight;
    EXPECT_EQ(oneLine, c.oneLine) << title->height() << " px high, lines of " << lineHeight;
    EXPECT_GE(size, smallest - 0.01);
    if (!oneLine) {
      EXPECT_EQ(size, base) << "wrapped at its own size";
    }
    if (c.oneLine && c.title.size() < 30) {
      EXPECT_EQ(size, base) << "a short title at its size";
    }
    if (c.width == 420) saveScreenshot(&screen, "choose-folder-title-" + std::to_string(c.title.size()) + "-420");
  }
}

// A file handed over: its shares screen has Back beside Cancel, and Back,
// Alt+Left, Backspace and Escape return to the chooser's devices; Cancel
// (and Escape at the devices, the first screen) still ends the flow.
TEST_F(ChooseFolder, ForAFileTheSharesScreenGoesBackToTheDevicesAndCancelStillCancels) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  RecordingChooser chooser(true, true);
  DevicesViewController* devices = presentChooser(chooser);
  halvio::kit::NavigationController* nav = devices->navigationController();
  QApplication::setActiveWindow(host.get());
  EXPECT_FALSE(nav->backButton()->isVisible()) << "nothing to go back to at the first screen";
  EXPECT_TRUE(nav->leftButton()->isVisible());
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 5000));
  const struct {
    const char* name;
    Qt::Key key;  // none: the Back button
    Qt::KeyboardModifiers modifiers;
  } ways[] = {{"Back", Qt::Key_unknown, Qt::NoModifier},
              {"Alt+Left", Qt::Key_Left, Qt::AltModifier},
              {"Backspace", Qt::Key_Backspace, Qt::NoModifier},
              {"Escape", Qt::Key_Escape, Qt::NoModifier}};
  for (const auto& way : ways) {
    devices->openRow(0);
    auto* shares = qobject_cast<SharesViewController*>(nav->topScreen());
    ASSERT_NE(shares, nullptr) << way.name;
    EXPECT_TRUE(nav->backButton()->isVisible()) << way.name;
    EXPECT_TRUE(nav->leftButton()->isVisible()) << way.name;
    EXPECT_EQ(nav->leftButton()->text(), "Cancel");
    if (way.key == Qt::Key_unknown) {
      saveScreenshot(host.get(), "choose-folder-shares-back-and-cancel");
      nav->backButton()->click();
    } else {
      QTest::keyClick(host->focusWidget(), way.key, way.modifiers);
    }
    processFor(20);
    EXPECT_EQ(nav->topScreen(), devices) << way.name << " returns to the devices";
    EXPECT_EQ(host->top(), nav) << way.name << " keeps the chooser";
    EXPECT_EQ(host->focusWidget(), devices->tableView()) << way.name;
  }
  // Cancel on the shares screen ends the flow.
  devices->openRow(0);
  ASSERT_NE(qobject_cast<SharesViewController*>(nav->topScreen()), nullptr);
  nav->leftButton()->click();
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));
  // So does Escape at the devices.
  devices = presentChooser(chooser);
  QApplication::setActiveWindow(host.get());
  QTest::keyClick(host->focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));
  EXPECT_TRUE(chooser.urls.empty());
}

// The folders shown on the way to the share's root and below.
std::vector<halvio::app::RemoteFilesViewController*> folderLevels(halvio::kit::NavigationController* nav) {
  std::vector<halvio::app::RemoteFilesViewController*> levels;
  for (halvio::kit::Screen* screen : nav->screens())
    if (auto* folder = qobject_cast<halvio::app::RemoteFilesViewController*>(screen)) levels.push_back(folder);
  return levels;
}

// The widgets Tab stops at, from the one with the focus once round.
QList<QWidget*> tabStops(QWidget* window) {
  QList<QWidget*> stops;
  for (int i = 0; i < 20 && QApplication::focusWidget(); ++i) {
    QWidget* at = QApplication::focusWidget();
    if (stops.contains(at)) break;
    stops << at;
    QTest::keyClick(at, Qt::Key_Tab);
    if (QApplication::focusWidget() && QApplication::focusWidget()->window() != window) break;
  }
  return stops;
}

// A chooser for one file: every folder level names the file on its button,
// Return and Enter press that button as Space does, and Tab stops only at
// what is shown.
TEST_F(ChooseFolder, ForANamedFileEveryFolderLevelNamesItAndTheKeyboardChoosesIt) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  RecordingChooser chooser(true, true, "report.pdf");
  DevicesViewController* devices = presentChooser(chooser);
  halvio::kit::NavigationController* nav = devices->navigationController();
  QApplication::setActiveWindow(host.get());
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 5000));
  devices->openRow(0);
  auto* shares = qobject_cast<SharesViewController*>(nav->topScreen());
  ASSERT_NE(shares, nullptr);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains("Public"); }, 30000));
  shares->browse("Public");
  auto* root = qobject_cast<halvio::app::RemoteFilesViewController*>(shares->folderScreen());
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(processUntil([&] { return root->liveListings() > 0 && !root->rowsBuilding(); }, 30000));
  int documents = -1;
  for (int row = 0; row < root->rowCount(); ++row)
    if (root->rowView(row).name == "Documents") documents = row;
  ASSERT_GE(documents, 0);
  root->selectRow(documents);
  ASSERT_EQ(folderLevels(nav).size(), 2u) << "Documents opened below Public";
  for (halvio::app::RemoteFilesViewController* folder : folderLevels(nav)) {
    SCOPED_TRACE(folder->title().toStdString());
    ASSERT_NE(folder->chooseButton(), nullptr);
    EXPECT_EQ(folder->chooseButton()->text(), "Store report.pdf in this folder");
  }
  auto* deeper = folderLevels(nav).back();
  processFor(20);
  saveScreenshot(host.get(), "choose-folder-deeper-names-the-file");
  // Tab, from the list, goes round what is shown only.
  deeper->tableView()->setFocus(Qt::OtherFocusReason);
  const QList<QWidget*> stops = tabStops(host->window());
  std::string seen;
  for (QWidget* stop : stops)
    seen += std::string(stop->metaObject()->className()) + "(" + stop->objectName().toStdString() + ") ";
  for (QWidget* stop : stops) {
    EXPECT_TRUE(stop->isVisible()) << seen;
    EXPECT_FALSE(stop->size().isEmpty()) << seen;
  }
  EXPECT_TRUE(stops.contains(deeper->chooseButton())) << seen;
  EXPECT_TRUE(stops.contains(nav->backButton())) << seen;
  // The stop on the button shows: it is drawn otherwise with the focus.
  deeper->tableView()->setFocus(Qt::OtherFocusReason);
  const QImage unfocused = deeper->chooseButton()->grab().toImage();
  deeper->chooseButton()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(deeper->chooseButton()->hasFocus());
  EXPECT_NE(deeper->chooseButton()->grab().toImage(), unfocused) << "the focus is drawn";
  // Return on the button chooses the folder shown.
  QTest::keyClick(deeper->chooseButton(), Qt::Key_Return);
  ASSERT_EQ(chooser.urls.size(), 1u) << "Return pressed the button";
  EXPECT_EQ(chooser.urls[0], deeper->file()->url());
  QTest::keyClick(deeper->chooseButton(), Qt::Key_Enter);
  EXPECT_EQ(chooser.urls.size(), 2u) << "Enter pressed it too";
  nav->dismiss();
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));
}

TEST_F(ChooseFolder, ThePickedFolderUrlReachesTheChooserAndTheNormalScreensStayAsTheyWere) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  RecordingChooser chooser(false, false);
  DevicesViewController* devices = presentChooser(chooser);
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 5000));
  saveScreenshot(host.get(), "choose-folder-devices-for-backup");
  devices->openRow(0);
  auto* shares = qobject_cast<SharesViewController*>(devices->navigationController()->topScreen());
  ASSERT_NE(shares, nullptr);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains("Public"); }, 30000));
  shares->browse("Public");
  auto* folder = qobject_cast<halvio::app::RemoteFilesViewController*>(shares->folderScreen());
  ASSERT_NE(folder, nullptr);
  // The folder screen's choose button hands its folder's URL to the chooser.
  ASSERT_NE(folder->chooseButton(), nullptr);
  folder->chooseButton()->click();
  ASSERT_EQ(chooser.urls.size(), 1u);
  const std::string expected = shares->device()->lockShare("Public")->root()->url();
  EXPECT_EQ(chooser.urls[0], expected);
  EXPECT_EQ(chooser.urls[0].rfind("smb://", 0), 0u) << chooser.urls[0];
  EXPECT_EQ(chooser.senders[0], folder);
  devices->navigationController()->dismiss();
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));

  // The devices tab: no chooser anywhere.
  DevicesViewController* normal = devicesScreen();
  EXPECT_EQ(normal->chooseFolderDelegate(), nullptr);
  EXPECT_EQ(normal->toolbarTitle(), "");
  EXPECT_EQ(normal->title(), "Devices");
  ASSERT_NE(normal->leftItem(), nullptr);
  EXPECT_FALSE(normal->leftItem()->isEnabled()) << "the home symbol, without an action";
  normal->openRow(0);
  auto* normalShares = qobject_cast<SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(normalShares, nullptr);
  EXPECT_EQ(normalShares->chooseFolderDelegate(), nullptr);
  EXPECT_EQ(normalShares->toolbarTitle(), "");
  EXPECT_EQ(normalShares->leftItem(), nullptr);
  ASSERT_TRUE(processUntil([&] { return normalShares->shareNames().contains("Public"); }, 30000));
  normalShares->browse("Public");
  ASSERT_NE(normalShares->folderScreen(), nullptr);
  if (QAction* item = normalShares->folderScreen()->rightItem()) item->trigger();
  EXPECT_EQ(chooser.urls.size(), 1u) << "nothing chosen outside the mode";
  saveScreenshot(host.get(), "folder-after-choose-flow");
}

}  // namespace
}  // namespace halvio::test
