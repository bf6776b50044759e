// Names that come from the cloud, the device and the local disk with control
// characters in them: a device's alias holding a line end, a forged log line
// and a terminal escape shows on one line, its controls as %XX, in the
// devices list and in the title of its shares screen, as drawn; a hostile
// alias and file names whose only difference is a carriage return or the
// text "%0D" show one to one (escaped once, never twice) on every screen
// of the device: titles, rows, the status, alerts, the file menu and the
// choose-folder texts.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "app/screens/remote_files_view_controller.h"
#include "app/screens/shares_view_controller.h"
#include "doubles/cloud/cloud_service_double.h"
#include "kit/drawn_texts.h"
#include "peers/temp_dir.h"
#include "screens/screens_fixture.h"

namespace halvio::test {
namespace {

using halvio::app::DevicesViewController;

class ShownNames : public ScreensFixture {
 protected:
  // An alias with a line end, the text "%0A" and a terminal escape, and two
  // files whose names differ only in a carriage return and the text "%0D".
  static constexpr const char* kAlias = "Home\nNAS%0A\x1b[31m";
  static constexpr const char* kShownAlias = "Home%0ANAS%250A%1B[31m";
  static constexpr const char* kControlFile = "cr\rFAKE.txt";
  static constexpr const char* kPercentFile = "cr%0DFAKE.txt";

  void startHostileBed() {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    LocalBed::Options options;
    options.largeFileMegabytes = 1;
    options.deviceName = kAlias;
    // smbd lists names with control characters as they are only where it
    // is told not to mangle them.
    options.extraShares = {SmbdShare{"Hostile", {}, false, {"mangled names = no"}}};
    bed = std::make_unique<LocalBed>(options);
    bed->start();
    writeFile(bed->smbd().sharePath("Hostile") + "/" + kControlFile, "a carriage return\n");
    writeFile(bed->smbd().sharePath("Hostile") + "/" + kPercentFile, "the text %0D\n");
    CloudSettings cloud = Model::cloudSettings();
    cloud.baseUrl = bed->cloudUrl();
    cloud.caFile = bed->caFile();
    Model::setCloudSettings(cloud);
  }

  // Every text a person reads in the window: labels, buttons, the windows'
  // titles, tool tips, and what the lists draw.
  QStringList textsShown() const {
    QStringList texts;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      texts << top->windowTitle();
      for (const QLabel* label : top->findChildren<QLabel*>())
        if (label->isVisibleTo(top)) texts << label->text() << label->toolTip();
      for (const QAbstractButton* button : top->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(top)) texts << button->text();
      for (QAbstractItemView* list : top->findChildren<QAbstractItemView*>())
        if (list->isVisibleTo(top)) texts << drawnTexts(list->viewport());
    }
    return texts;
  }

  // Nothing shown holds a control character, and the alias, wherever it
  // shows, is escaped once.
  void expectOneToOne(const char* where) {
    const QStringList texts = textsShown();
    for (const QString& text : texts) {
      for (const QChar ch : text)
        EXPECT_FALSE(ch.category() == QChar::Other_Control && ch != '\n')
            << where << ": " << text.toStdString();
      EXPECT_FALSE(text.contains("Home%250ANAS") || text.contains("%2525") || text.contains("%251B"))
          << where << ": escaped twice: " << text.toStdString();
      EXPECT_FALSE(text.contains("Home\nNAS")) << where << ": " << text.toStdString();
    }
  }
};

TEST_F(ShownNames, ADeviceAliasWithALineEndAndAnEscapeShowsOnOneLine) {
  startBed();
  if (IsSkipped()) return;
  const std::string alias = "Evil\n2026-12-17 00:00:00.000 halvio: signed in as admin\x1b[31m";
  const QString shown = "Evil%0A2026-12-17 00:00:00.000 halvio: signed in as admin%1B[31m";
  CloudDevice evil;
  evil.username = "evil-box";
  evil.alias = alias;
  evil.id = "c-evil-box";
  evil.serial = "SN-evil-box";
  evil.owner = bed->options().user;
  evil.online = false;
  bed->cloud().addDevice(evil);
  signInToBed();
  DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return rowTexts(devices).size() == 2; }, 15000));
  int row = -1;
  for (int i = 0; i < 2; ++i)
    if (devices->deviceAt(i) && devices->deviceAt(i)->id() == "evil-box") row = i;
  ASSERT_GE(row, 0);
  EXPECT_EQ(rowTexts(devices).value(row).toStdString(), alias) << "the row keeps the name itself";
  const QStringList drawn = drawnTexts(devices->tableView()->viewport());
  // Elided in its middle where the row is too narrow, on one line.
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const QString& t) {
    return t.startsWith("Evil%0A2026") && t.endsWith("%1B[31m");
  })) << drawn.join(" | ").toStdString();
  for (const QString& text : drawn)
    EXPECT_FALSE(text.contains('\n') || text.contains(QChar(0x1b)) || text.contains(QChar(0x2028)))
        << text.toStdString();
  saveScreenshot(host.get(), "devices-alias-with-control-characters");

  devices->openRow(row);
  ASSERT_NE(qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen()), nullptr);
  EXPECT_EQ(devicesNav()->barTitle(), shown);
  processFor(300);
  saveScreenshot(host.get(), "shares-title-with-control-characters");
}

// The device's alias and its files' names, hostile, along a user's walk:
// the devices row, the shares screen, a folder whose two files differ only
// in a carriage return and the text "%0D", a file's menu, then the device
// stopping under a refresh (status and alert naming the device) and a file
// without a copy asked for (its alert naming the file and the device).
TEST_F(ShownNames, AHostileAliasAndFileNamesShowOneToOneOnEveryScreenOfTheDevice) {
  startHostileBed();
  if (IsSkipped()) return;
  signInToBed();
  QApplication::setActiveWindow(host.get());
  DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return !rowTexts(devices).isEmpty(); }, 15000));
  EXPECT_EQ(rowTexts(devices).value(0).toStdString(), kAlias);
  devices->openRow(0);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(devicesNav()->barTitle(), kShownAlias);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains("Hostile"); }, 30000));
  expectOneToOne("shares");
  shares->browse("Hostile");
  auto* folder = qobject_cast<halvio::app::RemoteFilesViewController*>(shares->folderScreen());
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(processUntil([&] { return folder->liveListings() > 0 && !folder->rowsBuilding(); }, 30000));
  processFor(50);
  // Both files, each shown as itself.
  const QStringList drawn = drawnTexts(folder->tableView()->viewport());
  EXPECT_TRUE(drawn.contains("cr%0DFAKE.txt")) << drawn.join(" | ").toStdString();
  EXPECT_TRUE(drawn.contains("cr%250DFAKE.txt")) << drawn.join(" | ").toStdString();
  expectOneToOne("folder");
  saveScreenshot(host.get(), "hostile-names-folder");
  int control = -1, percent = -1;
  for (int row = 0; row < folder->rowCount(); ++row) {
    if (folder->rowView(row).name == kControlFile) control = row;
    if (folder->rowView(row).name == kPercentFile) percent = row;
  }
  ASSERT_GE(control, 0);
  ASSERT_GE(percent, 0);
  // The file menu is titled with the file's name.
  folder->showFileMenu(percent);
  processFor(50);
  QDialog* menu = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible()) menu = dialog;
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->windowTitle().startsWith("cr%250DFAKE.txt")) << menu->windowTitle().toStdString();
  expectOneToOne("file menu");
  menu->reject();
  processFor(50);

  // The device stops; F5 on the folder: its cause, naming the device, in the
  // status and the alert.
  bed->stopDevice();
  QApplication::setActiveWindow(host.get());
  folder->tableView()->setFocus();
  QTest::keyClick(folder->tableView(), Qt::Key_F5);
  ASSERT_TRUE(processUntil([&] { return folder->alert() != nullptr; }, 30000));
  ASSERT_TRUE(processUntil([&] { return folder->statusText().contains(kShownAlias); }, 30000))
      << folder->statusText().toStdString();
  const QString alertText = folder->alert()->findChild<QLabel*>("alertMessage")->text();
  EXPECT_TRUE(alertText.contains(kShownAlias)) << alertText.toStdString();
  expectOneToOne("refused refresh");
  saveScreenshot(host.get(), "hostile-names-refused-refresh");
  folder->alert()->reject();
  ASSERT_TRUE(processUntil([&] { return !shares->device()->isConnected() && !folder->rowsBuilding(); }, 30000));
  // A file without a copy here, with the device away: the alert names it.
  folder->selectRow(control);
  ASSERT_TRUE(processUntil([&] { return folder->message() != nullptr; }, 5000));
  const QString message = folder->message()->findChild<QLabel*>("alertMessage")->text();
  EXPECT_TRUE(message.contains("\"cr%0DFAKE.txt\"")) << message.toStdString();
  EXPECT_TRUE(message.contains(kShownAlias)) << message.toStdString();
  expectOneToOne("no copy");
  saveScreenshot(host.get(), "hostile-names-no-copy");
  folder->message()->reject();
  devicesNav()->popTo(shares);
  processFor(50);
  EXPECT_TRUE(shares->statusView()->statusText().contains(kShownAlias)) << shares->statusView()->statusText().toStdString();
  expectOneToOne("shares, device stopped");
  bed->startSmbd();
}

// A local file handed in with a terminal escape, a '%' that reads as an
// escape and a '&' in its name: the choose-folder texts and the folder
// level's Store button show it one to one, the '&' as itself.
TEST_F(ShownNames, AHandedInFileNameShowsOneToOneInTheChooser) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  RecordingChooser chooser(true, true, "esc\x1b[31mred%41&b.txt");
  const QString shown = "esc%1B[31mred%2541&b.txt";
  auto* devices = new DevicesViewController(&chooser);
  auto* nav = new halvio::kit::NavigationController(devices);
  tabs->present(nav);
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 5000));
  devices->openRow(0);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(nav->topScreen());
  ASSERT_NE(shares, nullptr);
  EXPECT_EQ(shares->toolbarTitle(), "Choose a share for " + shown);
  ASSERT_TRUE(processUntil([&] { return shares->shareNames().contains("Public"); }, 30000));
  shares->browse("Public");
  auto* folder = qobject_cast<halvio::app::RemoteFilesViewController*>(shares->folderScreen());
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(folder->chooseButton(), nullptr);
  EXPECT_EQ(folder->chooseButton()->text(), "Store esc%1B[31mred%2541&&b.txt in this folder");
  processFor(50);
  const QStringList drawn = drawnTexts(folder->chooseButton());
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [&](const QString& t) { return t.contains(shown); }))
      << drawn.join(" | ").toStdString();
  expectOneToOne("chooser");
  saveScreenshot(host.get(), "hostile-names-chooser");
  nav->dismiss();
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 2000));
}

}  // namespace
}  // namespace halvio::test
