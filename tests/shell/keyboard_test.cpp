// The application with the keyboard alone: a screen's list takes the focus
// when the screen comes and Return chooses its current row; Alt+Left,
// Backspace and Escape go back (Escape at a first screen cancels it); a
// disabled left item is a mark, not a button; alerts take the focus with
// their safe answer; the gallery and the movie player leave with the same
// back keys; the new-folder form takes the typing, and the list has the
// focus again after it; the web link dialog presses the button with the
// focus on Return.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <functional>

#include "app/kit/alerts.h"
#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/screens/create_folder_view_controller.h"
#include "app/screens/image_view_controller.h"
#include "app/screens/my_movie_player_view_controller.h"
#include "app/screens/web_link_dialog.h"
#include "app/shell/table_with_status_view_controller.h"
#include "kit/qt_test_app.h"

namespace halvio::test {
namespace {

using halvio::app::TableWithStatusViewController;
using halvio::kit::NavigationController;

// The keys that go back on every screen.
struct BackKey {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  const char* name;
};
const BackKey kBackKeys[] = {{Qt::Key_Left, Qt::AltModifier, "Alt+Left"},
                             {Qt::Key_Backspace, Qt::NoModifier, "Backspace"},
                             {Qt::Key_Escape, Qt::NoModifier, "Escape"}};

// A list screen of three rows; choosing a row pushes another such screen.
TableWithStatusViewController* listScreen(const QString& title, QStringList* chosen) {
  auto* screen = new TableWithStatusViewController;
  screen->setTitle(title);
  QVector<halvio::kit::TableRow> rows(3);
  for (int i = 0; i < 3; ++i) rows[i].text = QStringLiteral("%1 %2").arg(title).arg(i);
  screen->tableModel()->setRows(rows);
  QObject::connect(screen, &TableWithStatusViewController::rowSelected, screen, [screen, title, chosen](int row) {
    *chosen << QStringLiteral("%1 %2").arg(title).arg(row);
    screen->navigationController()->push(listScreen(title + ">" + QString::number(row), chosen));
  });
  return screen;
}

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(360, 480);
    root = listScreen("Top", &chosen);
    nav = new NavigationController(root);
    host->setRoot(nav);
    host->show();
    host->notifyShown();
    QApplication::setActiveWindow(host.get());
  }
  QWidget* focused() const { return host->focusWidget(); }
  TableWithStatusViewController* top() const { return qobject_cast<TableWithStatusViewController*>(nav->topScreen()); }

  std::unique_ptr<halvio::kit::ModalHost> host;
  NavigationController* nav = nullptr;
  TableWithStatusViewController* root = nullptr;
  QStringList chosen;
};

TEST_F(Keyboard, TheListTakesTheFocusReturnOpensTheCurrentRowAndTheBackKeysGoBack) {
  EXPECT_EQ(focused(), root->tableView()) << "the list has the focus when the screen comes";
  QTest::keyClick(focused(), Qt::Key_Down);
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_EQ(chosen, QStringList{"Top 1"});
  ASSERT_EQ(nav->depth(), 2);
  EXPECT_EQ(focused(), top()->tableView()) << "the next screen's list takes the focus";
  for (const BackKey& key : kBackKeys) {
    if (nav->depth() == 1) QTest::keyClick(focused(), Qt::Key_Return);
    ASSERT_EQ(nav->depth(), 2) << key.name;
    QTest::keyClick(focused(), key.key, key.modifiers);
    processFor(20);
    EXPECT_EQ(nav->depth(), 1) << key.name << " goes back";
    EXPECT_EQ(focused(), root->tableView()) << key.name;
  }
  EXPECT_EQ(chosen, (QStringList{"Top 1", "Top 1", "Top 1"})) << "back, the row one came from is current";
  // New rows (a screen lists again when it comes back) keep the keyboard's place.
  root->tableModel()->setRows(root->tableModel()->rows());
  EXPECT_EQ(root->tableView()->currentIndex().row(), 1);
  // At the first screen the back keys do nothing.
  QTest::keyClick(focused(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(nav->depth(), 1);
  // A text field keeps its Backspace.
  auto* field = new QLineEdit("abc", root);
  root->layout()->addWidget(field);
  field->show();
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_EQ(nav->depth(), 2);
  auto* childField = new QLineEdit("abc", top());
  top()->layout()->addWidget(childField);
  childField->show();
  childField->setFocus();
  childField->end(false);
  QTest::keyClick(childField, Qt::Key_Backspace);
  EXPECT_EQ(childField->text(), "ab");
  EXPECT_EQ(nav->depth(), 2) << "Backspace while typing stays";
}

TEST_F(Keyboard, EscapeAtTheFirstScreenCancelsAndADisabledLeftItemIsAMarkNotAButton) {
  int cancelled = 0;
  auto* cancel = new QAction("Cancel", root);
  QObject::connect(cancel, &QAction::triggered, [&] { ++cancelled; });
  root->setLeftItem(cancel);
  EXPECT_TRUE(nav->leftButton()->isVisible());
  QTest::keyClick(focused(), Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
  QTest::keyClick(focused(), Qt::Key_Backspace);
  EXPECT_EQ(cancelled, 1) << "only Escape cancels";
  // The home symbol: no action, so not a button.
  auto* home = new QAction(QString::fromUtf8("\u2302"), root);
  home->setEnabled(false);
  root->setLeftItem(home);
  EXPECT_FALSE(nav->leftButton()->isVisible());
  EXPECT_TRUE(nav->leftMark()->isVisible());
  EXPECT_EQ(nav->leftMark()->text(), QString::fromUtf8("\u2302"));
  QTest::keyClick(focused(), Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);
}

// As desktop dialogs do: the alert opens with the focus on its safe answer,
// Tab and Shift+Tab move it, and Return presses the button that has it,
// the only one drawn as the default (never a ring on one and the default's
// border on another).
TEST_F(Keyboard, AnAlertTakesTheFocusOnItsSafeAnswerAndReturnPressesTheButtonWithTheFocus) {
  struct Case {
    const char* name;
    QList<halvio::kit::AlertButton> buttons;
    int cancelIndex;
    QList<QPair<Qt::Key, Qt::KeyboardModifiers>> keys;
    int answer;
  };
  const QList<halvio::kit::AlertButton> two{{"Cancel", 0}, {"Empty", 1}};
  const QList<halvio::kit::AlertButton> three{{"Replace", 1}, {"Keep both", 2}, {"Cancel", 0}};
  const Case cases[] = {
      {"Return at once", two, 0, {}, 0},
      {"Tab", two, 0, {{Qt::Key_Tab, Qt::NoModifier}}, 1},
      {"Tab Tab", two, 0, {{Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Tab, Qt::NoModifier}}, 0},
      {"Shift+Tab", two, 0, {{Qt::Key_Backtab, Qt::ShiftModifier}}, 1},
      {"three, Return at once", three, 2, {}, 0},
      {"three, Tab", three, 2, {{Qt::Key_Tab, Qt::NoModifier}}, 1},
      {"three, Shift+Tab", three, 2, {{Qt::Key_Backtab, Qt::ShiftModifier}}, 2},
  };
  for (const Case& c : cases) {
    int answer = -1;
    QDialog* alert = halvio::kit::showAlert(host.get(), "Empty the cache?", "Downloaded copies are removed.",
                                            c.buttons, c.cancelIndex, [&](int tag) { answer = tag; });
    ASSERT_NE(alert, nullptr) << c.name;
    auto* safe = alert->findChild<QPushButton*>(QStringLiteral("alertButton%1").arg(c.cancelIndex));
    ASSERT_NE(safe, nullptr) << c.name;
    EXPECT_EQ(alert->focusWidget(), safe) << c.name;
    ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == alert; }, 2000)) << c.name;
    for (const auto& [key, modifiers] : c.keys) QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    auto* focusedButton = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_NE(focusedButton, nullptr) << c.name;
    for (QPushButton* button : alert->findChildren<QPushButton*>())
      EXPECT_EQ(button->isDefault(), button == focusedButton)
          << c.name << ": " << button->text().toStdString() << " is drawn as the default";
    if (std::string(c.name) == "Tab") saveScreenshot(alert, "alert-focus-after-tab");
    QTest::keyClick(focusedButton, Qt::Key_Return);
    EXPECT_EQ(answer, c.answer) << c.name;
    processUntil([&] { return !alert->isVisible(); }, 2000);
  }
}

// The web link dialog opens with the focus in its field; Tab moves it to
// each button and Return presses the one that has it, while Return in the
// field presses nothing (no button is drawn as the default).
TEST_F(Keyboard, TheWebLinkDialogsReturnPressesTheButtonWithTheFocus) {
  int mails = 0;
  halvio::app::WebLinkDialog::setMailOpenerForTests([&](const QUrl&) { return ++mails, true; });
  struct Case {
    const char* name;
    int tabs;
    const char* status;
    int mails;
  };
  const Case cases[] = {
      {"in the field", 0, "", 0},
      {"on Copy", 1, "The link is on the clipboard.", 0},
      {"on Send by mail", 2, "The link was handed to your mail program.", 1},
  };
  for (const Case& c : cases) {
    mails = 0;
    QPointer<halvio::app::WebLinkDialog> dialog =
        new halvio::app::WebLinkDialog(host.get(), "https://share.example.test/l/abc123");
    dialog->open();
    ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == dialog; }, 2000)) << c.name;
    ASSERT_EQ(QApplication::focusWidget(), dialog->linkField()) << c.name;
    for (int i = 0; i < c.tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      EXPECT_FALSE(button->isDefault()) << c.name << ": " << button->text().toStdString() << " drawn as the default";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(dialog->statusText(), c.status) << c.name;
    EXPECT_EQ(mails, c.mails) << c.name;
    EXPECT_TRUE(dialog->isVisible()) << c.name;
    dialog->close();
    processUntil([&] { return dialog.isNull(); }, 2000);
  }
  halvio::app::WebLinkDialog::setMailOpenerForTests({});
}

// The screens presented over the tabs leave with the back keys as with
// their own Back or Done.
TEST_F(Keyboard, TheGalleryAndThePlayerLeaveWithAltLeftBackspaceAndEscape) {
  const std::function<halvio::kit::Screen*()> screens[] = {
      [] { return new halvio::app::ImageViewController; },
      [] { return new halvio::app::MyMoviePlayerViewController({}, 0); },
  };
  for (const auto& make : screens) {
    for (const BackKey& key : kBackKeys) {
      halvio::kit::Screen* screen = make();
      const std::string name = std::string(screen->metaObject()->className()) + " " + key.name;
      root->present(screen);
      ASSERT_EQ(host->top(), screen) << name;
      ASSERT_TRUE(focused() == screen || screen->isAncestorOf(focused())) << name << ": the screen takes the keys";
      QTest::keyClick(focused(), key.key, key.modifiers);
      EXPECT_TRUE(processUntil([&] { return host->top() == nav; }, 2000)) << name << " leaves";
      EXPECT_EQ(nav->depth(), 1) << name;
    }
  }
}

TEST_F(Keyboard, TheNewFolderFormTakesTheTypingAndTheListHasTheFocusAgainAfterIt) {
  auto* form = new halvio::app::CreateFolderViewController(nullptr);
  root->present(new NavigationController(form));
  EXPECT_EQ(focused(), form->nameTextField()) << "typing goes into the name";
  QTest::keyClicks(focused(), "Trips");
  EXPECT_EQ(form->nameTextField()->text(), "Trips");
  EXPECT_TRUE(form->createButton()->isEnabled());
  QTest::keyClick(focused(), Qt::Key_Escape);
  EXPECT_EQ(host->top(), nav) << "Escape cancels the form";
  EXPECT_EQ(focused(), root->tableView()) << "the list has the focus again";
}

}  // namespace
}  // namespace halvio::test
