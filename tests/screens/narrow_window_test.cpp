// The application at its narrowest: every tab, the shares and a folder fit
// the window's minimum size with nothing out of reach (no sideways
// scrolling, no tab behind scroll buttons, every button inside the window),
// and the home symbol of the devices tab is a mark, not a button; the web
// link dialog fits that window too; a device's long cause is read whole in
// the shares screen's header, and the connect after it turns beside it.
#include "screens/screens_fixture.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QToolTip>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <optional>

#include "app/screens/remote_files_view_controller.h"
#include "app/screens/shares_view_controller.h"
#include "app/screens/web_link_dialog.h"

namespace halvio::test {
namespace {

class NarrowWindow : public ScreensFixture {
 protected:
  // What is out of reach on the screen shown now, one line each.
  QStringList outOfReach() {
    QStringList found;
    const QRect window = host->rect();
    for (QAbstractScrollArea* area : host->findChildren<QAbstractScrollArea*>())
      if (area->isVisible() && area->horizontalScrollBar()->isVisible())
        found << "sideways scrolling in " + area->objectName() + " of " + area->parentWidget()->objectName();
    for (QTabBar* bar : host->findChildren<QTabBar*>())
      for (QToolButton* scroll : bar->findChildren<QToolButton*>())
        if (scroll->isVisible()) found << "tab scroll buttons";
    for (QAbstractButton* button : host->findChildren<QAbstractButton*>()) {
      if (!button->isVisible() || button->parentWidget()->inherits("QTabBar")) continue;
      const QRect inWindow(button->mapTo(host.get(), QPoint(0, 0)), button->size());
      if (!window.contains(inWindow)) found << "button \"" + button->text() + "\" outside the window";
    }
    return found;
  }

  // The cause the device's connects fail with in the tests below.
  static constexpr const char* kUnreachable =
      "Home NAS cannot be reached: it is not on the local network, and the peer network cannot reach it "
      "(not a member of your peer networks)";

  // Signed in to the bed at the window's narrowest, the device's connects
  // failing with kUnreachable (while failure lives), the device opened (its
  // connect asked for). Null when the window is wider or there is no device.
  boost::shared_ptr<Device> openTheDeviceUnreachableAtTheNarrowest(std::optional<ConnectFailure>& failure) {
    signInToBed();
    host->resize(host->minimumSizeHint());
    processFor(50);
    EXPECT_LE(host->width(), 420);
    boost::shared_ptr<Device> nas = devicesScreen()->deviceAt(0);
    if (!nas || host->width() > 420) return nullptr;
    failure.emplace(kUnreachable);
    if (nas->isConnected()) nas->disconnect(true);
    devicesScreen()->openRow(0);
    return nas;
  }
};

TEST_F(NarrowWindow, AtItsMinimumSizeNothingIsOutOfReach) {
  startBed();
  if (IsSkipped()) return;
  signInToBed();
  host->resize(host->minimumSizeHint());
  processFor(50);
  EXPECT_LE(host->width(), 420);
  for (int tab : {2, 1, 0}) {
    tabs->setSelectedIndex(tab);
    processFor(50);
    EXPECT_EQ(outOfReach(), QStringList()) << "tab " << tab;
    saveScreenshot(host.get(), "narrow-tab-" + std::to_string(tab));
  }
  // The devices tab's home symbol: a mark, no button.
  EXPECT_FALSE(devicesNav()->leftButton()->isVisible());
  EXPECT_TRUE(devicesNav()->leftMark()->isVisible());
  EXPECT_EQ(devicesNav()->leftMark()->text(), QString::fromUtf8("\u2302"));

  devicesScreen()->openRow(0);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  ASSERT_TRUE(processUntil([&] { return !shares->shareNames().isEmpty(); }, 15000));
  EXPECT_EQ(outOfReach(), QStringList()) << "shares";
  shares->browse(QString::fromStdString(bed->options().share));
  auto* top = qobject_cast<halvio::app::RemoteFilesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(processUntil([&] { return top->liveListings() > 0; }, 15000));
  // A folder of files: the rows' names, sizes and dates fit the row.
  for (int row = 0; row < top->rowCount(); ++row)
    if (top->rowView(row).name == "Holiday 2024") top->selectRow(row);
  auto* holiday = qobject_cast<halvio::app::RemoteFilesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(holiday, top);
  ASSERT_TRUE(processUntil([&] { return holiday->liveListings() > 0; }, 15000));
  host->resize(host->minimumSizeHint());
  processFor(50);
  EXPECT_EQ(outOfReach(), QStringList()) << "folder";
  saveScreenshot(host.get(), "narrow-folder");
}

// The web link dialog at the window's narrowest: no wider than the window,
// its buttons inside it, a usual link shown whole and a very long one kept
// whole in its field (which scrolls).
TEST_F(NarrowWindow, TheWebLinkDialogFitsTheNarrowestWindow) {
  reachability.set(NetworkNone);  // no sign-in prompt over the window
  show();
  host->resize(host->minimumSizeHint());
  processFor(50);
  ASSERT_LE(host->width(), 420);
  const QString usual = "https://share.example.test/l/abc123";
  const QString veryLong = "https://share.example.test/l/" + QString(160, QChar('x'));
  for (const QString& link : {usual, veryLong}) {
    auto* dialog = new halvio::app::WebLinkDialog(devicesScreen(), link);
    dialog->open();
    processFor(50);
    EXPECT_LE(dialog->frameGeometry().width(), host->frameGeometry().width()) << link.size();
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
      EXPECT_TRUE(dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())))
          << button->text().toStdString() << " inside the dialog";
    EXPECT_EQ(dialog->linkField()->text(), link);
    if (link == usual) {
      EXPECT_GE(dialog->linkField()->width(), dialog->linkField()->fontMetrics().horizontalAdvance(link))
          << "the link shown whole";
      saveScreenshot(dialog, "narrow-web-link");
    }
    dialog->close();
    processFor(20);
  }
}

// A device that cannot be reached, at the window's narrowest: its whole cause
// is read in the shares screen's header (on as many lines as it takes,
// nothing elided, the rows below it); F5 connects again, and while that
// connect runs the indicator turns beside "Connecting..." with the cause
// still read whole under it.
TEST_F(NarrowWindow, ADevicesWholeCauseIsReadAndTheConnectAfterItTurnsBesideIt) {
  startBed();
  if (IsSkipped()) return;
  const QString cause = kUnreachable;
  std::optional<ConnectFailure> failure;
  const boost::shared_ptr<Device> nas = openTheDeviceUnreachableAtTheNarrowest(failure);
  ASSERT_NE(nas, nullptr);
  auto* shares = qobject_cast<halvio::app::SharesViewController*>(devicesNav()->topScreen());
  ASSERT_NE(shares, nullptr);
  halvio::app::StatusHeaderView* header = shares->statusView();
  ASSERT_TRUE(processUntil([&] { return header->statusText() == cause && !header->refreshing(); }, 20000))
      << header->statusText().toStdString();
  processFor(400);  // the header has slid in
  const auto* label = header->findChild<QLabel*>("statusLabel");
  ASSERT_NE(label, nullptr);
  const auto expectReadWhole = [&](const QString& text, const char* when) {
    EXPECT_EQ(QString(label->text()).replace('\n', ' '), QString(text).replace('\n', ' ')) << when;
    EXPECT_GE(label->text().count('\n'), 2) << when << ": the cause takes lines of its own at this width";
    EXPECT_GE(label->height(), label->sizeHint().height()) << when << ": every line drawn whole";
    EXPECT_TRUE(header->rect().contains(label->geometry())) << when;
    // The label ends above the first row.
    const int labelBottom = label->mapTo(shares->tableView(), QPoint(0, label->height())).y();
    EXPECT_LE(labelBottom, shares->tableView()->viewport()->geometry().top()) << when;
    EXPECT_EQ(shares->tableView()->topInset(), header->room()) << when;
  };
  expectReadWhole(cause, "the cause");
  saveScreenshot(host.get(), "narrow-shares-whole-cause");

  failure.reset();
  ConnectGate gate;
  ASSERT_TRUE(header->pull());
  ASSERT_TRUE(gate.waitForConnect(20000));
  ASSERT_TRUE(processUntil([&] { return header->refreshing() && header->statusText().startsWith("Connecting..."); },
                           10000))
      << header->statusText().toStdString();
  EXPECT_EQ(header->statusText(), "Connecting...\nLast try: " + cause);
  processFor(400);
  expectReadWhole(header->statusText(), "while connecting");
  saveScreenshot(host.get(), "narrow-shares-connecting-after-cause");
  gate.release();
  ASSERT_TRUE(processUntil([&] { return !header->refreshing(); }, 20000));
}

// At the window's narrowest a device's cause is cut short on its row ("…"):
// the row's tool tip holds the name and the cause whole; a row drawn whole
// has none.
TEST_F(NarrowWindow, ADeviceRowsCauseCutShortIsReadWholeInItsToolTip) {
  startBed();
  if (IsSkipped()) return;
  const QString cause = kUnreachable;
  std::optional<ConnectFailure> failure;
  const boost::shared_ptr<Device> nas = openTheDeviceUnreachableAtTheNarrowest(failure);
  ASSERT_NE(nas, nullptr);
  const auto detail = [&] { return devicesScreen()->tableModel()->rows()[0].detail; };
  ASSERT_TRUE(processUntil([&] { return detail().contains("peer network cannot reach it") &&
                                        !detail().startsWith("Connecting"); }, 20000))
      << detail().toStdString();
  devicesNav()->popToRoot();
  processFor(100);
  QAbstractItemView* rows = devicesScreen()->tableView();
  const auto toolTipOfFirstRow = [&] {
    const QRect row = rows->visualRect(rows->model()->index(0, 0));
    QHelpEvent help(QEvent::ToolTip, row.center(), rows->viewport()->mapToGlobal(row.center()));
    QApplication::sendEvent(rows->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  EXPECT_EQ(toolTipOfFirstRow(), QString::fromStdString(nas->name()) + "\n" + detail());
  saveScreenshot(host.get(), "narrow-devices-cause-cut");
  // A row drawn whole: no tip.
  const QRect wide = QGuiApplication::primaryScreen()->availableGeometry();
  failure.reset();
  if (!nas->isConnected()) {
    ASSERT_TRUE(nas->connect(true) || nas->isConnected());
  }
  ASSERT_TRUE(processUntil([&] { return detail() == "Connected"; }, 20000)) << detail().toStdString();
  host->resize(std::max(host->width(), std::min(wide.width(), 800)), host->height());
  QToolTip::hideText();
  ASSERT_TRUE(processUntil([] { return !QToolTip::isVisible(); }, 5000));
  EXPECT_EQ(toolTipOfFirstRow(), QString());
}

}  // namespace
}  // namespace halvio::test
