// The list screens' base: the status header slides in and out, a pull of the
// table fires the refresh, a long status is read from its start, and the
// underlined link button.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <algorithm>
#include <string>

#include "app/kit/modal_host.h"
#include "app/shell/table_with_status_view_controller.h"
#include "app/shell/underline_button.h"
#include "kit/qt_test_app.h"

namespace {

using halvio::app::StatusHeaderView;
using halvio::app::TableWithStatusViewController;
using halvio::test::processUntil;

// Gives each case a fresh 360 by 480 host that already shows a screen with three rows. Cases that
// must outlast the short auto-hide delay of 150 wait 250; those in which a hide would get in the
// way raise the delay first.
class StatusHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    halvio::test::qtApp();
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(360, 480);
    screen = new TableWithStatusViewController;
    screen->setTitle("Devices");
    QVector<halvio::kit::TableRow> rows(3);
    for (int i = 0; i < 3; ++i) rows[i].text = QString("Row %1").arg(i);
    screen->tableModel()->setRows(rows);
    host->setRoot(screen);
    host->show();
    host->notifyShown();
    screen->statusView()->setAutoHideDelay(150);
  }
  int inset() const { return screen->tableView()->topInset(); }
  // True as soon as the inset has the value, which says nothing of its staying there. Cases that
  // need it to stay let time pass with processFor and read inset() afterwards.
  bool insetBecomes(int value) {
    return processUntil([&] { return inset() == value; }, 2000);
  }
  // A drag of the table from its top by distance pixels, then released.
  void pull(int distance) {
    // Mouse events of a scroll area arrive at its viewport, so the drag goes there and not to the
    // table itself. The press is at y 5: a distance of 45 ends at y 50.
    QWidget* viewport = screen->tableView()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(50, 5));
    // Built by hand so that the left button counts as held: a move names no button of its own and
    // lists the held ones separately. One move covers the whole distance, and sendEvent has it
    // handled before the release.
    QMouseEvent move(QEvent::MouseMove, QPointF(50, 5 + distance), viewport->mapToGlobal(QPointF(50, 5 + distance)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(50, 5 + distance));
  }

  std::unique_ptr<halvio::kit::ModalHost> host;
  // Not deleted here; SetUp hands it to the host as its root.
  TableWithStatusViewController* screen = nullptr;
};

TEST_F(StatusHeader, ARunningStatusStaysAndAFinishedOneHidesItselfAfterItsDelay) {
  EXPECT_EQ(inset(), 0);
  screen->setStatusText("Refreshing...", true);
  ASSERT_TRUE(insetBecomes(StatusHeaderView::kShownInset));
  EXPECT_TRUE(screen->statusView()->refreshing());
  EXPECT_FALSE(screen->statusView()->hasPendingHide());
  halvio::test::saveScreenshot(host.get(), "status-header-running");
  // Longer than the delay of 150, so a hide wrongly started for the running status would have
  // shown by now.
  halvio::test::processFor(250);
  EXPECT_EQ(inset(), StatusHeaderView::kShownInset) << "a running status stays";
  screen->setStatusText("Devices list updated");
  EXPECT_FALSE(screen->statusView()->refreshing());
  EXPECT_TRUE(screen->statusView()->hasPendingHide());
  halvio::test::saveScreenshot(host.get(), "status-header-finished");
  ASSERT_TRUE(insetBecomes(0));
}

TEST_F(StatusHeader, NoTextHidesAtOnceEvenWithAHidePending) {
  // Far longer than the 2000 that insetBecomes waits, so only clearing the text can bring the
  // inset back to 0 in time.
  screen->statusView()->setAutoHideDelay(10000);
  screen->setStatusText("Working", true);
  ASSERT_TRUE(insetBecomes(StatusHeaderView::kShownInset));
  screen->setStatusText("Done");
  ASSERT_TRUE(screen->statusView()->hasPendingHide());
  screen->setStatusText(QString());
  EXPECT_FALSE(screen->statusView()->hasPendingHide());
  ASSERT_TRUE(insetBecomes(0));
  // show() with no text does nothing at all, not even cancel a pending hide.
  screen->statusView()->autoHide(screen->tableView());
  // The text is still empty here. The hide that autoHide has just started must survive this call,
  // and the inset must stay at 0.
  screen->statusView()->show(screen->tableView(), false);
  EXPECT_TRUE(screen->statusView()->hasPendingHide());
  halvio::test::processFor(250);
  EXPECT_EQ(inset(), 0);
}

TEST_F(StatusHeader, APullFiresTheActionOnlyFromFiftyPointsAndShowsTheStatusFromForty) {
  int fired = 0;
  // Keeps the auto-hide from closing the header while a pull's inset is being checked.
  screen->statusView()->setAutoHideDelay(5000);
  screen->setStatusText("Devices list updated");
  // Hides the header but leaves the text set, so that a pull has a status to show.
  screen->statusView()->hide(screen->tableView());
  ASSERT_TRUE(insetBecomes(0));
  screen->statusView()->setTarget([&] { ++fired; });
  const struct {
    int distance;
    int firedAfter;
    int insetAfter;
  } pulls[] = {{30, 0, 0}, {45, 0, StatusHeaderView::kShownInset}, {60, 1, StatusHeaderView::kShownInset}};
  // The count of fired actions runs on over the pulls: 30 does neither, 45 only shows the status,
  // and 60 does both and brings the count to 1.
  for (const auto& p : pulls) {
    // Each pull starts from a hidden header; otherwise the one left open by the pull of 45 would
    // meet the check for 60 by itself.
    screen->statusView()->hide(screen->tableView());
    ASSERT_TRUE(insetBecomes(0));
    pull(p.distance);
    EXPECT_EQ(fired, p.firedAfter) << "pull of " << p.distance;
    EXPECT_TRUE(insetBecomes(p.insetAfter)) << "pull of " << p.distance;
  }
}

// A pull of 80 is beyond both thresholds, so only the lack of a target and of a text can keep it
// without effect. The inset is read after a wait, since a header on its way in might still be at 0
// right after the release.
TEST_F(StatusHeader, APullWithoutATargetFiresNothingAndWithoutTextShowsNothing) {
  pull(80);
  halvio::test::processFor(350);
  EXPECT_EQ(inset(), 0);
}

TEST_F(StatusHeader, LeavingTheScreenHidesTheHeaderAndComingBackReappliesTheStatus) {
  screen->setStatusText("Refreshing...", true);
  ASSERT_TRUE(insetBecomes(StatusHeaderView::kShownInset));
  auto* other = new halvio::kit::Screen;
  screen->present(other);
  ASSERT_TRUE(insetBecomes(0));
  screen->dismiss();
  ASSERT_TRUE(insetBecomes(StatusHeaderView::kShownInset)) << "a running status shows again";
  // A finished status set while away gets a fresh auto-hide on return.
  screen->present(new halvio::kit::Screen);
  screen->setStatusText("Devices list updated");
  // Raised before the return, so that the hide started by it is still pending when checked.
  screen->statusView()->setAutoHideDelay(5000);
  screen->dismiss();
  EXPECT_TRUE(screen->statusView()->hasPendingHide());
}

// The header comes and goes in room kept for it: the rows never move under
// the pointer.
TEST_F(StatusHeader, RowsStayWhereTheyAreWhileTheHeaderComesAndGoes) {
  // visualRect answers in viewport coordinates. Mapping to the table also catches a move of the
  // viewport within the table, which would shift the rows just as visibly.
  auto rowTop = [&] {
    const QRect rect = screen->tableView()->visualRect(screen->tableModel()->index(0));
    return screen->tableView()->viewport()->mapTo(screen->tableView(), rect.topLeft()).y();
  };
  // Judges by geometry: the label counts as shown only when its whole rectangle lies within the
  // table's.
  auto labelShown = [&] {
    auto* label = screen->statusView()->findChild<QLabel*>("statusLabel");
    const QRect inTable(label->mapTo(screen->tableView(), QPoint(0, 0)), label->size());
    return screen->tableView()->rect().contains(inTable);
  };
  // Taken while the header is hidden, as the measure for both later states.
  const int top = rowTop();
  EXPECT_GE(top, StatusHeaderView::kShownInset) << "the header's room is kept";
  EXPECT_FALSE(labelShown());
  screen->setStatusText("Refreshing...", true);
  ASSERT_TRUE(insetBecomes(StatusHeaderView::kShownInset));
  EXPECT_TRUE(labelShown());
  EXPECT_EQ(rowTop(), top);
  screen->setStatusText(QString());
  ASSERT_TRUE(insetBecomes(0));
  EXPECT_EQ(rowTop(), top);
  EXPECT_FALSE(labelShown());
}

// A status is read from its start, and whole: a long one takes as many lines
// as it needs, the room above the rows growing with it (the rows start below
// its last line), and only one longer than eight lines ends with "…" (its
// tool tip has it whole); nothing is cut at either end, the text keeps clear
// of the indicator, and a short status gives the room back.
TEST_F(StatusHeader, ALongStatusTakesTheLinesItNeedsAndEndsWithAnEllipsisOnlyBeyondEight) {
  const QString cause = "Home NAS is not reachable: connection refused";
  const QString longer = "Away NAS cannot be reached: it is not on the local network, and the peer network is not "
                         "signed in (the control server at control.example.net did not answer in time)";
  const QString longest = QStringList(6, longer).join(' ');
  auto* label = screen->statusView()->findChild<QLabel*>("statusLabel");
  ASSERT_NE(label, nullptr);
  const QFontMetrics fm(label->font());
  // The same cause takes one line at 640 and two at 420. The last case repeats an earlier one
  // straight after the eight-line status, so room that grew but did not shrink again would fail
  // it.
  const struct {
    int width;
    QString text;
    int minLines, maxLines;
    bool whole;
  } cases[] = {{420, "Refreshing...", 1, 1, true}, {640, cause, 1, 1, true},   {420, cause, 2, 2, true},
               {300, cause, 2, 3, true},           {420, longer, 3, 6, true},  {1000, longer, 2, 2, true},
               {420, "Connecting...\nLast try: " + longer, 4, 7, true},        {420, longest, 8, 8, false},
               {420, cause, 2, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " px: " + c.text.left(40).toStdString());
    host->resize(c.width, 480);
    // Set as running so that no auto-hide moves the header while it is measured, and after the
    // resize so that the lines are broken for the new width.
    screen->setStatusText(c.text, true);
    const int room = screen->statusView()->room();
    ASSERT_TRUE(insetBecomes(room));
    // The label's text holds its line breaks as newlines, so splitting it counts the lines drawn.
    const QStringList lines = label->text().split('\n');
    EXPECT_GE(lines.size(), c.minLines) << label->text().toStdString();
    EXPECT_LE(lines.size(), c.maxLines) << label->text().toStdString();
    const QString shown = lines.join(' ');
    if (c.whole) {
      // The text's own newline, as in the "Connecting..." case, is compared as a space too,
      // because joining the lines has already turned it into one.
      EXPECT_EQ(shown, QString(c.text).replace('\n', ' '));
      EXPECT_TRUE(label->toolTip().isEmpty() || label->toolTip() == c.text);
    } else {
      // Without its last character, the ellipsis, and any space before it, the shown text must be
      // a beginning of the full one.
      EXPECT_TRUE(shown.endsWith(QString::fromUtf8("\u2026")) && c.text.startsWith(shown.chopped(1).trimmed()))
          << shown.toStdString();
      EXPECT_EQ(label->toolTip(), c.text) << "the tool tip has it whole";
    }
    const QRect inHeader(label->mapTo(screen->statusView(), QPoint(0, 0)), label->size());
    EXPECT_GE(inHeader.left(), 45) << "clear of the indicator";
    EXPECT_LE(inHeader.right(), screen->statusView()->width());
    // A label 100 high needs a room of 108; a short one still gets kShownInset, the least the room
    // can be.
    EXPECT_EQ(room, std::max(StatusHeaderView::kShownInset, label->height() + 8));
    EXPECT_GE(label->height(), label->sizeHint().height()) << "every line drawn whole";
    EXPECT_GE(label->height(), static_cast<int>(lines.size()) * fm.lineSpacing());
    // Compares the label's bottom edge with the viewport's top, both in the table's coordinates.
    EXPECT_LE(label->mapTo(screen->tableView(), QPoint(0, label->height())).y(),
              screen->tableView()->viewport()->geometry().top())
        << "the rows start below the last line";
    EXPECT_EQ(screen->tableView()->reservedTop(), room);
    for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), label->width()) << line.toStdString();
    if (c.width == 420 && c.text.startsWith("Connecting"))
      halvio::test::saveScreenshot(host.get(), "status-header-connecting-after-a-cause");
  }
  halvio::test::saveScreenshot(host.get(), "status-header-two-lines");
}

TEST(UnderlineButton, TheLineRunsUnderTheTitleAndNeverBeyondTheButton) {
  halvio::test::qtApp();
  halvio::app::QMUnderlineButton button("Forgot your user name?");
  const QFontMetricsF fm(button.font());
  const double tw = fm.horizontalAdvance(button.text());
  // About 100 wider than the title, so the centred line starts near x 50. The tolerance of 1.0
  // takes up the fraction lost in the cast.
  button.resize(static_cast<int>(tw) + 100, 30);
  QLineF line = button.underline();
  EXPECT_NEAR(line.x1(), (button.width() - tw) / 2, 1.0);
  EXPECT_NEAR(line.length(), tw, 1.0);
  // The lower edge of a text line centred in a height of 30: a line spacing of 16 would give (30 +
  // 16) / 2 = 23.
  EXPECT_EQ(line.y1(), std::round((30 + fm.lineSpacing()) / 2));
  button.setContentAlignment(halvio::app::QMUnderlineButton::HRight, halvio::app::QMUnderlineButton::VBottom);
  line = button.underline();
  EXPECT_NEAR(line.x2(), button.width(), 1.0);
  // The last pixel row of a button 30 high, since rows count from 0.
  EXPECT_EQ(line.y1(), 29);
  // A title wider than the button: the line is exactly as wide, from 0.
  button.setContentAlignment(halvio::app::QMUnderlineButton::HCenter, halvio::app::QMUnderlineButton::VCenter);
  button.setText(QString("very long title ").repeated(1).trimmed() + "_without_any_break_in_it_at_all");
  // Much narrower than the title, so centring it would give a negative start; the line has to be
  // held to 0 and to the width of 40.
  button.resize(40, 30);
  line = button.underline();
  EXPECT_EQ(line.x1(), 0);
  EXPECT_EQ(line.length(), 40);
  button.setUnderlinePosition(-4);
  EXPECT_EQ(button.underlinePosition(), -4);
}

}  // namespace
