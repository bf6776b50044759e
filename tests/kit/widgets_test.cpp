// Alerts and action sheets (their window and answers), the snapshot table
// model and its cells, the progress overlay.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/kit/alerts.h"
#include "app/kit/application_names.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/progress_overlay.h"
#include "app/kit/screen.h"
#include "app/kit/shown_name.h"
#include "app/kit/tab_bar_controller.h"
#include "app/kit/table_model.h"
#include "app/kit/text_fit.h"
#include "app/kit/tool_tip_fit.h"
#include "kit/drawn_texts.h"
#include "kit/qt_test_app.h"
#include "support/odd_names.h"

namespace {

using halvio::kit::AlertButton;
using halvio::kit::CellKind;
using halvio::kit::TableRow;

// Runs what it is given each time watched hides.
class WhenHidden : public QObject {
 public:
  WhenHidden(QWidget* watched, std::function<void()> then) : m_watched(watched), m_then(std::move(then)) {
    m_watched->installEventFilter(this);
  }
  ~WhenHidden() override { m_watched->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_watched && event->type() == QEvent::Hide) m_then();
    return false;
  }

 private:
  QWidget* m_watched;
  std::function<void()> m_then;
};

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    halvio::test::qtApp();
    m_window = std::make_unique<QWidget>();
    m_window->resize(360, 480);
    m_window->show();
  }
  std::unique_ptr<QWidget> m_window;
  QWidget* w() const { return m_window.get(); }
};

TEST_F(Widgets, AnAlertAnswersWithThePressedButtonsTagOnceAndDoesNotBlock) {
  int answers = 0, tag = -1;
  QDialog* alert = halvio::kit::showAlert(w(), "ERROR", "It failed.", {{"OK", 10}, {"Retry", 20}}, 0,
                                          [&](int t) {
                                            ++answers;
                                            tag = t;
                                          });
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  halvio::test::saveScreenshot(alert, "kit-alert");
  alert->findChild<QPushButton*>("alertButton1")->click();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(tag, 20);
  halvio::test::processFor(20);
  EXPECT_EQ(answers, 1);
}

// A notice (one button: "Password not remembered", an error) does not hold
// its window: the window stays closable, and closing it ends the program
// with the notice (a window a modal dialog holds takes no close from the
// window manager, and the program ran on behind the notice until OK was
// pressed). A question holds its window until it is answered.
TEST_F(Widgets, ANoticeLeavesItsWindowClosableAQuestionHoldsIt) {
  QDialog* notice = halvio::kit::showAlert(w(), "Password not remembered", "It cannot be remembered.",
                                           {{"OK", 0}}, 0, [](int) {});
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << "the notice holds the window";
  EXPECT_EQ(notice->windowHandle()->transientParent(), w()->windowHandle()) << "it goes with its window";
  QDialog* question = halvio::kit::showAlert(w(), "Remove?", "Its files stay on the device.",
                                             {{"No", 0}, {"Yes", 1}}, 0, [](int) {});
  EXPECT_EQ(QGuiApplication::modalWindow(), question->windowHandle());
  question->close();
  notice->close();
  halvio::test::processFor(20);
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
}

// An alert of a window the user closed goes with it: one told as the close's
// own work answers (the keyring's answer to the write the close asked for,
// "Password not remembered") is not shown, and the program ends as the
// close asked (a window shown then dropped that end: the program ran on
// behind the alert until OK was pressed). A window not shown yet (the
// launch) gets its alerts.
TEST_F(Widgets, AnAlertToldOnceItsWindowClosedGoesWithItAndTheProgramEnds) {
  for (QWidget* other : QApplication::topLevelWidgets())
    ASSERT_TRUE(other == w() || !other->isVisible()) << "another window would keep the program running";
  const bool quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(true);
  struct Case {
    const char* what;
    QList<AlertButton> buttons;
  };
  for (const Case& c : {Case{"a notice", {{"OK", 0}}}, Case{"a question", {{"No", 0}, {"Yes", 1}}}}) {
    SCOPED_TRACE(c.what);
    // Given a screen shown with the window, as the application's alerts are.
    w()->hide();
    auto* screen = new QWidget(w());
    w()->show();
    halvio::test::processFor(20);
    ASSERT_TRUE(screen->isVisible());
    QPointer<QDialog> alert;
    bool told = false;
    // Work the window's hiding starts answers after it, as the keyring does.
    WhenHidden hidden(w(), [&] {
      QMetaObject::invokeMethod(
          screen,
          [&] {
            alert = halvio::kit::showAlert(screen, "Password not remembered", "It cannot be remembered.", c.buttons,
                                           0, [](int) {});
            told = true;
          },
          Qt::QueuedConnection);
    });
    QTimer::singleShot(0, w(), [this] { w()->close(); });
    QTimer stillRunning;
    stillRunning.setSingleShot(true);
    QObject::connect(&stillRunning, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stillRunning.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the program ran on behind the alert";
    EXPECT_TRUE(told) << "the program ended before the alert was told: nothing was tried";
    EXPECT_TRUE(!alert || !alert->isVisible()) << "the alert outlived its window";
    if (alert) alert->close();
  }
  QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
  // At the launch, before the window shows.
  auto launching = std::make_unique<QWidget>();
  auto* screen = new QWidget(launching.get());
  QDialog* early = halvio::kit::showAlert(screen, "Cache size", "Not understood.", {{"OK", 0}}, 0, [](int) {});
  EXPECT_TRUE(early->isVisible()) << "a window not shown yet gets its alerts";
  early->close();
}

// An alert is a dialog of the window it belongs to: a title bar with a close
// button only (no minimise, no maximise) and room for its whole title.
TEST_F(Widgets, AnAlertIsADialogOfItsWindowWithItsTitleWholeAndNoMinimiseOrMaximise) {
  auto* inside = new QWidget(w());
  const QString title = "Remove the folder from this computer?";
  for (QDialog* alert : {halvio::kit::showAlert(inside, title, "Its files stay on the device.", {{"No", 0}, {"Yes", 1}}, 0,
                                                [](int) {}),
                         halvio::kit::showActionSheet(inside, title, {{"Remove", 0}, {"Cancel", 1}}, 1, [](int) {})}) {
    ASSERT_NE(alert, nullptr);
    const Qt::WindowFlags flags = alert->windowFlags();
    EXPECT_EQ(alert->windowType(), Qt::Dialog);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << "the window manager is told which buttons";
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(alert->parentWidget()->window(), w());
    EXPECT_GT(alert->minimumWidth(), alert->fontMetrics().horizontalAdvance(title));
    alert->close();
  }
}

// The program names itself at start: a window without a title of its own
// (an alert that only asks) is titled with the application's name, not the
// program's, and the title bar of every other one ends with that name.
TEST_F(Widgets, AnAlertWithoutATitleIsTitledWithTheApplicationsName) {
  const QString program = QGuiApplication::applicationName(), shown = QGuiApplication::applicationDisplayName();
  halvio::kit::nameApplication();
  EXPECT_EQ(QGuiApplication::applicationName(), "halvio") << "the program's name, which its folders follow";
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Halvio");
  const struct {
    const char* title;
    const char* shown;
  } cases[] = {{"", "Halvio"}, {"Error", "Error \u2014 Halvio"}, {"Halvio", "Halvio"}};
  for (const auto& c : cases) EXPECT_EQ(halvio::kit::windowTitleAsShown(c.title), QString::fromUtf8(c.shown)) << c.title;
  QDialog* question = halvio::kit::showAlert(w(), QString(), "The file must be downloaded before it can be shared.",
                                             {{"No", 0}, {"Yes", 1}}, 0, [](int) {});
  EXPECT_EQ(halvio::kit::windowTitleAsShown(question->windowTitle()), "Halvio");
  QDialog* error = halvio::kit::showAlert(w(), "Error", "It failed.", {{"OK", 0}}, 0, [](int) {});
  QFont bold = error->font();
  bold.setBold(true);
  EXPECT_GT(error->minimumWidth(), QFontMetrics(bold).horizontalAdvance(QString::fromUtf8("Error \u2014 Halvio")))
      << "room for the title as the title bar shows it";
  question->close();
  error->close();
  QGuiApplication::setApplicationName(program);
  QGuiApplication::setApplicationDisplayName(shown);
}

TEST_F(Widgets, EscapeOrClosingAnswersWithTheCancelButtonAndWithoutOneWithNothing) {
  struct Case {
    int cancelIndex;
    int expectedTag;
    int expectedAnswers;
  };
  for (const Case& c : {Case{1, 2, 1}, Case{-1, -1, 0}}) {
    int answers = 0, tag = -1;
    QDialog* sheet = halvio::kit::showActionSheet(w(), "Sort", {{"By name", 1}, {"Cancel", 2}, {"By date", 3}},
                                                  c.cancelIndex, [&](int t) {
                                                    ++answers;
                                                    tag = t;
                                                  });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(sheet, &escape);
    EXPECT_EQ(answers, c.expectedAnswers) << "cancel index " << c.cancelIndex;
    EXPECT_EQ(tag, c.expectedTag);
    halvio::test::processFor(10);
  }
}

TEST_F(Widgets, AnActionSheetPutsTheCancelButtonLast) {
  QDialog* sheet = halvio::kit::showActionSheet(w(), "", {{"Cancel", 0}, {"Delete", 1}}, 0, [](int) {});
  QList<QPushButton*> buttons = sheet->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons.last()->text(), "Cancel");
  sheet->close();
}

TEST_F(Widgets, TheSnapshotModelAnswersFromItsRowsOnly) {
  halvio::kit::SnapshotModel model;
  QVector<TableRow> rows(2);
  rows[0].kind = CellKind::Subtitle;
  rows[0].text = "Home NAS";
  rows[0].detail = "Connected";
  rows[0].disclosure = true;
  rows[0].tag = QString("dev-1");
  rows[1].text = "disabled";
  rows[1].enabled = false;
  model.setRows(rows);
  ASSERT_EQ(model.rowCount(), 2);
  const QModelIndex first = model.index(0);
  EXPECT_EQ(first.data().toString(), "Home NAS");
  EXPECT_EQ(first.data(halvio::kit::SnapshotModel::DetailRole).toString(), "Connected");
  EXPECT_EQ(first.data(halvio::kit::SnapshotModel::KindRole).toInt(), static_cast<int>(CellKind::Subtitle));
  EXPECT_TRUE(first.data(halvio::kit::SnapshotModel::DisclosureRole).toBool());
  EXPECT_EQ(first.data(halvio::kit::SnapshotModel::TagRole).toString(), "dev-1");
  EXPECT_FALSE(model.flags(model.index(1)) & Qt::ItemIsEnabled);
  EXPECT_FALSE(model.index(5).data().isValid());
  EXPECT_EQ(model.row(5), nullptr);
}

// Every %XX of a shown name decoded, any other '%' kept: what a reader of the
// window does to have the name back.
std::string decoded(const QString& shown) {
  const std::string text = shown.toStdString();
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hex(text[at + 1]) && hex(text[at + 2])) {
      out += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

// Names are shown one to one: a control character and a '%' that would read
// as an escape are both written as %XX, so a name holding a carriage return
// and one holding the text "%0D" never look the same, and decoding gives
// each back; a '%' that reads as nothing else stays as it is.
TEST(ShownName, IsOneToOneWithTheNameAndEscapesOnlyThePercentThatReadsAsAnEscape) {
  struct Case {
    std::string name;
    const char* shown;
  };
  const Case cases[] = {
      {"cr\rFAKE.txt", "cr%0DFAKE.txt"},
      {"cr%0DFAKE.txt", "cr%250DFAKE.txt"},
      {"Home%0A", "Home%250A"},
      {"Home\n", "Home%0A"},
      {"low%0a", "low%250a"},
      {"100% done.txt", "100% done.txt"},
      {"%", "%"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"%%41", "%%2541"},
      {"%\n", "%%0A"},
      {"%A\x01", "%A%01"},
      {"%25", "%2525"},
      {"\x1b[31mred", "%1B[31mred"},
      {"50% \xe9t\xc3\xa9\xc2\x85", "50% %E9t\u00e9%C2%85"},
      {"\xe2\x80\xa8%E2%80%A8", "%E2%80%A8%25E2%2580%25A8"},
  };
  for (const Case& c : cases) {
    const QString shown = halvio::kit::shownName(c.name);
    EXPECT_EQ(shown, QString::fromUtf8(c.shown)) << c.shown;
    EXPECT_EQ(decoded(shown), c.name) << c.shown;
  }
  EXPECT_TRUE(halvio::kit::shownName(QString()).isNull());
  // The table both programs share: invisible, direction and space
  // characters and a device's lone surrogates, as halvio-core prints them.
  // A row or a title holds the name as nameText makes it: the same shown
  // form, and the bytes back, where QString::fromStdString would make
  // U+FFFD of each byte that is not UTF-8 and so one text of two names.
  QStringList texts;
  for (const auto& odd : halvio::test::oddNames()) {
    const QString shown = halvio::kit::shownName(odd.name);
    EXPECT_EQ(shown, QString::fromUtf8(odd.shown.c_str())) << odd.shown;
    EXPECT_EQ(decoded(shown), odd.name) << odd.shown;
    const QString text = halvio::kit::nameText(odd.name);
    EXPECT_EQ(halvio::kit::nameBytes(text), odd.name) << odd.shown;
    EXPECT_EQ(halvio::kit::shownName(text), shown) << odd.shown;
    texts << text;
  }
  for (const std::string name : {"latin1 \xe9t\xe9", "\xff\xfe", "a\xF0\x9F\x93\xB7\xED\xB0\x80z"}) {
    EXPECT_EQ(halvio::kit::nameBytes(halvio::kit::nameText(name)), name);
    texts << halvio::kit::nameText(name);
  }
  texts << halvio::kit::nameText("mid\xED\xB0\x81"
                                 "dle.txt");
  texts.removeDuplicates();
  EXPECT_EQ(texts.size(), static_cast<int>(halvio::test::oddNames().size()) + 4);
  // Any bytes at all, from a small alphabet rich in what is escaped: the
  // shown text has no control character left and decodes to the name.
  const char alphabet[] = {'%', '0', 'A', 'f', 'G', '\n', '\r', '\x1b', '\x7f', '\xc2', '\x85', '\xe2', '\x80', '\xa8', 'x'};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    seed = seed * 1664525u + 1013904223u;
    const int length = static_cast<int>(seed >> 28);
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      name += alphabet[(seed >> 16) % sizeof alphabet];
    }
    const QString shown = halvio::kit::shownName(name);
    ASSERT_EQ(decoded(shown), name) << shown.toStdString();
    for (const QChar ch : shown) ASSERT_FALSE(ch.category() == QChar::Other_Control) << shown.toStdString();
  }
}

// A name from a device (an alias with a forged second line and a terminal
// escape, a file with a carriage return) shows on one line, with what it
// holds written as %XX, wherever the toolkit shows a bare name: a row, a
// screen's title in the bar, an alert's or an action sheet's title; the
// rows keep the name itself for the screen's own use. A row's detail is a
// line the screen made (it escaped what it quotes): shown as given, never
// escaped a second time.
TEST_F(Widgets, ANameFromADeviceShowsOnOneLineWithItsControlsVisible) {
  const QString alias = QString::fromUtf8("Evil\n2026-12-17 00:00:00.000 halvio: signed in as admin\x1b[31m");
  const QString shown = QString::fromUtf8("Evil%0A2026-12-17 00:00:00.000 halvio: signed in as admin%1B[31m");
  EXPECT_EQ(halvio::kit::shownName(alias), shown);
  EXPECT_EQ(halvio::kit::shownName(alias.toStdString()), shown);
  halvio::kit::SnapshotModel model;
  QVector<TableRow> rows(1);
  rows[0].text = alias;
  rows[0].detail = "Not reachable: cr%0DFAKE.txt";
  model.setRows(rows);
  EXPECT_EQ(model.index(0).data().toString(), shown);
  EXPECT_EQ(model.index(0).data(Qt::AccessibleTextRole).toString(), shown);
  EXPECT_EQ(model.index(0).data(halvio::kit::SnapshotModel::DetailRole).toString(), "Not reachable: cr%0DFAKE.txt");
  EXPECT_EQ(model.rows()[0].text, alias);
  auto* screen = new halvio::kit::Screen;
  screen->setTitle(alias);
  auto* nav = new halvio::kit::NavigationController(screen, w());
  EXPECT_EQ(nav->barTitle(), shown);
  EXPECT_EQ(screen->title(), alias);
  for (QDialog* alert :
       {halvio::kit::showAlert(w(), alias, "Its files stay on the device.", {{"OK", 0}}, 0, [](int) {}),
        halvio::kit::showActionSheet(w(), alias, {{"Open", 0}, {"Cancel", 1}}, 1, [](int) {})}) {
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), shown);
    for (const QLabel* label : alert->findChildren<QLabel*>())
      EXPECT_FALSE(label->text().contains('\n') || label->text().contains(QChar(0x1b)))
          << label->text().toStdString();
    alert->close();
  }
}

// Markup in a name is text: a title or a toolbar line that names a file
// shows its '<' as a '<', never as a picture or bold type.
TEST_F(Widgets, MarkupInANameIsShownAsText) {
  auto* screen = new halvio::kit::Screen;
  screen->setTitle("<b>bold</b><img src=x>");
  auto* nav = new halvio::kit::NavigationController(screen, w());
  const QList<QLabel*> labels = nav->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* label) {
    return label->text() == "<b>bold</b><img src=x>" && label->textFormat() == Qt::PlainText;
  }));
  halvio::kit::ProgressOverlay overlay(w());
  overlay.showBusy("<i>x</i>");
  for (const QLabel* label : overlay.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// A tool tip is read as markup wherever the toolkit guesses it might be
// some: one that quotes a name shows the name's very characters.
TEST(PlainToolTip, MarkupInANameShowsAsTheVeryText) {
  const QString names[] = {"<b>pic<i>it<u>under.jpg",
                           "DIR/<b><font color=red>BIG RED</font></b>aaa",
                           "<img src=x>",
                           "Not reachable: <p>a &amp; b</p>.txt",
                           "a & b <c>.txt",
                           "plain name.txt",
                           "1 < 2.txt"};
  for (const QString& name : names) {
    const QString tip = halvio::kit::plainToolTip(name);
    if (!Qt::mightBeRichText(tip)) {
      EXPECT_EQ(tip, name);
      continue;
    }
    EXPECT_TRUE(Qt::mightBeRichText(name)) << "only markup is converted: " << name.toStdString();
    QTextDocument shown;
    shown.setHtml(tip);
    EXPECT_EQ(shown.toPlainText(), name) << tip.toStdString();
  }
}

TEST_F(Widgets, OneRowChangesAloneAndRowsWithoutAnIconAskTheProvider) {
  halvio::kit::SnapshotModel model;
  QVector<TableRow> rows(3);
  for (int i = 0; i < 3; ++i) rows[i].text = QStringLiteral("row %1").arg(i);
  rows[0].icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  model.setRows(rows);
  int resets = 0;
  QList<QPair<int, int>> changed;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex& b) { changed << qMakePair(a.row(), b.row()); });
  TableRow replaced;
  replaced.text = "row 1 again";
  model.setRow(1, replaced);
  model.setRow(7, replaced);  // out of range: nothing
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{1, 1}}));
  EXPECT_EQ(model.index(1).data().toString(), "row 1 again");
  EXPECT_EQ(model.rowCount(), 3);
  // The provider is asked, when a row is drawn, for rows without an icon.
  QStringList asked;
  const QIcon drawn = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  model.setIconProvider([&](const TableRow& row) {
    asked << row.text;
    return drawn;
  });
  EXPECT_FALSE(model.index(0).data(Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_FALSE(model.index(2).data(Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_EQ(asked, QStringList{"row 2"});
}

TEST_F(Widgets, EachCellKindIsDrawnWithItsOwnHeight) {
  halvio::kit::SnapshotModel model;
  QVector<TableRow> rows(3);
  const CellKind kinds[] = {CellKind::Basic, CellKind::Subtitle, CellKind::Value};
  for (int i = 0; i < 3; ++i) {
    rows[i].kind = kinds[i];
    rows[i].text = QString("Row %1").arg(i);
    rows[i].detail = "detail";
  }
  model.setRows(rows);
  QListView view(w());
  auto* delegate = new halvio::kit::CellDelegate(&view);
  view.setModel(&model);
  view.setItemDelegate(delegate);
  view.resize(360, 300);
  view.show();
  QStyleOptionViewItem option;
  option.initFrom(&view);
  const int basic = delegate->sizeHint(option, model.index(0)).height();
  const int subtitle = delegate->sizeHint(option, model.index(1)).height();
  EXPECT_GT(subtitle, basic);
  EXPECT_FALSE(halvio::test::saveScreenshot(&view, "kit-table-cells").empty());
}

TEST_F(Widgets, TheProgressOverlayCoversItsWidgetAndFollowsItsSize) {
  halvio::kit::ProgressOverlay overlay(w());
  EXPECT_FALSE(overlay.isVisible());
  overlay.showProgress("Uploading", 0.5);
  EXPECT_TRUE(overlay.isVisible());
  EXPECT_EQ(overlay.geometry(), w()->rect());
  w()->resize(400, 500);
  halvio::test::processFor(10);
  EXPECT_EQ(overlay.geometry(), w()->rect());
  overlay.showBusy("Creating folder");
  EXPECT_EQ(overlay.text(), "Creating folder");
  halvio::test::saveScreenshot(w(), "kit-progress-overlay");
  overlay.hide();
}

// A tab's badge shows its number whole as it grows; the tabs never scroll
// out of reach nor lose letters, however narrow the window may become.
TEST_F(Widgets, ABadgeShowsItsNumberWholeAndTheTabsStayInReach) {
  auto* tabs = new halvio::kit::TabBarController(w());
  auto* photos = new halvio::kit::Screen;
  photos->setTitle("Photo backup");
  auto* devices = new halvio::kit::Screen;
  devices->setTitle("Devices");
  tabs->setViewControllers({devices, photos});
  tabs->resize(w()->size());
  tabs->show();
  tabs->setBadge(1, "3");
  halvio::test::processFor(10);
  tabs->setBadge(1, "1284");
  halvio::test::processFor(10);
  auto* badge = qobject_cast<QLabel*>(tabs->tabBar()->tabButton(1, QTabBar::RightSide));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(tabs->badge(1), "1284");
  EXPECT_GE(badge->width(), badge->sizeHint().width()) << "the badge is as wide as its number";
  EXPECT_TRUE(tabs->tabBar()->tabRect(1).contains(badge->geometry())) << "inside its tab";
  EXPECT_TRUE(halvio::test::drawnTexts(tabs->tabBar()).contains("1284"));
  halvio::test::saveScreenshot(tabs, "kit-tab-badge");
  // The narrowest the tab bar can be still shows every tab whole.
  EXPECT_FALSE(tabs->tabBar()->usesScrollButtons());
  tabs->tabBar()->resize(tabs->tabBar()->minimumSizeHint());
  for (QToolButton* scroll : tabs->tabBar()->findChildren<QToolButton*>()) EXPECT_FALSE(scroll->isVisible());
  const QStringList drawn = halvio::test::drawnTexts(tabs->tabBar());
  EXPECT_TRUE(drawn.contains("Devices")) << drawn.join(" | ").toStdString();
  EXPECT_TRUE(drawn.contains("Photo backup")) << drawn.join(" | ").toStdString();
  tabs->setBadge(1, "");
  EXPECT_EQ(tabs->badge(1), "");
}

// A long name never widens what shows it: on one line it is elided in its
// middle (whole in the tool tip, never read as markup) and asks for no more
// than a few characters' width; in a text that wraps, a run without a break
// breaks anywhere, words of a sentence and surrogate pairs stay whole.
TEST_F(Widgets, ALongNameIsElidedOnOneLineAndWrapsInAText) {
  const QString name = QString(251, QChar('n')) + ".txt";
  auto* label = new halvio::kit::ElidedLabel(w());
  label->setFullText(name);
  EXPECT_EQ(label->text(), name) << "whole until shown";
  label->show();
  label->resize(200, label->sizeHint().height());
  EXPECT_LT(label->minimumSizeHint().width(), 100);
  EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(name));
  EXPECT_TRUE(label->isElided());
  EXPECT_TRUE(label->text().startsWith("nnn") && label->text().endsWith(".txt") &&
              label->text().contains(QChar(0x2026)))
      << label->text().toStdString();
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
  EXPECT_EQ(label->toolTip(), name);
  label->setFullText("<b>bold</b>" + name);
  EXPECT_FALSE(label->toolTip().contains("<b>bold")) << "escaped: " << label->toolTip().toStdString();
  EXPECT_TRUE(label->toolTip().contains("&lt;b&gt;bold"));
  label->setFullText("short.txt");
  EXPECT_EQ(label->text(), "short.txt");
  EXPECT_EQ(label->toolTip(), "");

  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  const QString sentence = "\"" + name + "\" is in Documents on Home NAS already. " + emoji.repeated(30);
  const QString wrappable = halvio::kit::wrappableText(sentence);
  EXPECT_EQ(halvio::kit::withoutBreaks(wrappable), sentence);
  EXPECT_TRUE(wrappable.contains(" is in Documents on Home NAS already. ")) << "short words untouched";
  for (int i = 0; i + 1 < wrappable.size(); ++i)
    EXPECT_FALSE(wrappable.at(i).isHighSurrogate() && wrappable.at(i + 1) == QChar(0x200B)) << i;
  QLabel wrapped(wrappable, w());
  wrapped.setWordWrap(true);
  EXPECT_LT(wrapped.minimumSizeHint().width(), 300) << "breaks inside the name";
}

// The toolkit's tool tip shown now; null when none is.
QWidget* shownToolTip() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) return top;
  return nullptr;
}

// A tool tip stays within its screen: a long name without a blank (255
// bytes) wraps inside its long runs as a name with blanks does, whole; one
// shown near an edge is placed inside the screen; a name with markup too.
TEST_F(Widgets, AToolTipOfALongNameStaysWithinTheScreen) {
  halvio::kit::keepToolTipsOnScreen();
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  const QString unbroken = QString(251, 'n') + ".txt";
  QString words;
  for (int i = 0; i < 40; ++i) words += QStringLiteral("word%1 ").arg(i);
  struct Case {
    const char* what;
    QString name;
    QPoint at;
  };
  const Case cases[] = {
      {"255 bytes without a blank", unbroken, room.center()},
      {"a name with blanks", words.trimmed(), room.center()},
      {"near the right edge", unbroken, QPoint(room.right() - 4, room.center().y())},
      {"near the bottom edge", unbroken.left(40), QPoint(room.center().x(), room.bottom() - 2)},
      {"markup in a long name", "<b>" + unbroken + "</b>", room.center()},
  };
  ASSERT_GT(QFontMetrics(QApplication::font()).horizontalAdvance(unbroken), room.width())
      << "the name must be wider than the screen for the case to count";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QToolTip::showText(c.at, halvio::kit::plainToolTip(c.name), w());
    QWidget* tip = shownToolTip();
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(room.contains(tip->frameGeometry())) << "tip at " << tip->frameGeometry().x() << ","
                                                     << tip->frameGeometry().y() << " " << tip->width() << "x"
                                                     << tip->height() << " on a screen of " << room.width();
    const auto* label = qobject_cast<QLabel*>(tip);
    ASSERT_NE(label, nullptr);
    if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
      QTextDocument drawn;
      drawn.setHtml(label->text());
      EXPECT_EQ(halvio::kit::withoutBreaks(drawn.toPlainText()), c.name) << "shown whole";
    } else {
      EXPECT_EQ(halvio::kit::withoutBreaks(label->text()), c.name) << "shown whole";
    }
    QToolTip::hideText();
    QApplication::processEvents();
  }
}

// Return and keypad Enter press the focused button of a screen as Space
// does, whatever kind of button it is; never a disabled one, and not with
// Ctrl or Alt held.
TEST_F(Widgets, ReturnAndEnterPressTheFocusedButtonOfAScreen) {
  auto* screen = new halvio::kit::Screen(w());
  auto* layout = new QVBoxLayout(screen);
  auto* push = new QPushButton("Turn on", screen);
  auto* tool = new QToolButton(screen);
  tool->setText("X");
  auto* box = new QCheckBox("Switch", screen);
  auto* off = new QPushButton("Disabled", screen);
  off->setEnabled(false);
  for (QWidget* widget : std::initializer_list<QWidget*>{push, tool, box, off}) layout->addWidget(widget);
  screen->resize(w()->size());
  screen->show();
  QApplication::setActiveWindow(w());
  struct Key {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool presses;
  };
  const Key keys[] = {
      {"Space", Qt::Key_Space, Qt::NoModifier, true},
      {"Return", Qt::Key_Return, Qt::NoModifier, true},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true},
      {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false},
      {"Alt+Return", Qt::Key_Return, Qt::AltModifier, false},
  };
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{push, tool, box, off}) {
    for (const Key& key : keys) {
      SCOPED_TRACE(button->text().toStdString() + ", " + key.name);
      int clicks = 0;
      const QMetaObject::Connection counted = QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
      button->setFocus(Qt::TabFocusReason);
      // As the keyboard gives it: to the focused widget, then (not taken)
      // up through its parents.
      QKeyEvent press(QEvent::KeyPress, key.key, key.modifiers);
      QApplication::sendEvent(button, &press);
      QKeyEvent release(QEvent::KeyRelease, key.key, key.modifiers);
      QApplication::sendEvent(button, &release);
      QObject::disconnect(counted);
      EXPECT_EQ(clicks, key.presses && button->isEnabled() ? 1 : 0);
    }
  }
}

}  // namespace
