// The application at its narrowest: every tab, the shares and a folder fit
// the window's minimum size with nothing out of reach (no sideways
// scrolling, no tab behind scroll buttons, every button inside the window),
// and the home symbol of the devices tab is a mark, not a button; the web
// link dialog fits that window too.
#include "screens/screens_fixture.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>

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

}  // namespace
}  // namespace halvio::test
