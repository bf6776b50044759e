// The navigation stack, the tab bar and modal presentation: the appearance
// calls in the toolkit's order, the bar, badges, and where the keyboard
// focus goes.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/tab_bar_controller.h"
#include "kit/list_screen.h"
#include "kit/qt_test_app.h"

namespace {

using halvio::kit::ModalHost;
using halvio::kit::NavigationController;
using halvio::kit::Screen;
using halvio::kit::TabBarController;
using halvio::test::ListScreen;

// A screen that writes each appearance call into a shared log.
class LoggingScreen : public Screen {
 public:
  LoggingScreen(const QString& name, QStringList* log) : m_name(name), m_log(log) {
    setTitle(name);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("screen " + name, this));
  }

 protected:
  void viewDidLoad() override { m_log->append(m_name + ".load"); }
  void viewWillAppear() override { m_log->append(m_name + ".willAppear"); }
  void viewDidAppear() override { m_log->append(m_name + ".didAppear"); }
  void viewWillDisappear() override { m_log->append(m_name + ".willDisappear"); }
  void viewDidDisappear() override { m_log->append(m_name + ".didDisappear"); }

 private:
  QString m_name;
  QStringList* m_log;
};

// Counts the layout requests and paints of the widgets it watches.
class EventCounter : public QObject {
 public:
  int layouts = 0;
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++layouts;
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

class Containers : public ::testing::Test {
 protected:
  void SetUp() override {
    halvio::test::qtApp();
    host = new ModalHost;
    host->resize(360, 560);
  }
  void TearDown() override { delete host; }
  void showWith(Screen* root) {
    host->setRoot(root);
    host->show();
    host->notifyShown();
    log.clear();
  }

  QStringList log;
  ModalHost* host = nullptr;
};

TEST_F(Containers, PushAndPopCallTheAppearanceMethodsInTheToolkitsOrder) {
  auto* nav = new NavigationController(new LoggingScreen("A", &log));
  EXPECT_EQ(log, QStringList{"A.load"});
  showWith(nav);
  auto* b = new LoggingScreen("B", &log);
  nav->push(b);
  EXPECT_EQ(log, (QStringList{"B.load", "A.willDisappear", "B.willAppear", "A.didDisappear", "B.didAppear"}));
  EXPECT_EQ(nav->barTitle(), "B");
  EXPECT_FALSE(nav->backButton()->isHidden());
  log.clear();
  nav->backButton()->click();
  EXPECT_EQ(log, (QStringList{"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear"}));
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_EQ(nav->barTitle(), "A");
  EXPECT_TRUE(nav->backButton()->isHidden());
  EXPECT_EQ(nav->pop(), nullptr) << "the first screen stays";
}

TEST_F(Containers, TheBarShowsTheTopScreensItemsAndFollowsTheirChanges) {
  auto* a = new LoggingScreen("A", &log);
  auto* nav = new NavigationController(a);
  showWith(nav);
  auto* done = new QAction("Done", a);
  a->setRightItem(done);
  EXPECT_FALSE(nav->rightButton()->isHidden());
  EXPECT_EQ(nav->rightButton()->defaultAction(), done);
  a->setTitle("Renamed");
  EXPECT_EQ(nav->barTitle(), "Renamed");
  auto* b = new LoggingScreen("B", &log);
  b->setLeftItem(new QAction("Cancel", b));
  nav->push(b);
  EXPECT_FALSE(nav->backButton()->isHidden()) << "a left item goes beside Back, it does not replace it";
  EXPECT_FALSE(nav->leftButton()->isHidden());
  EXPECT_EQ(nav->leftButton()->text(), "Cancel");
  EXPECT_TRUE(nav->rightButton()->isHidden());
  halvio::test::saveScreenshot(host, "kit-navigation");
}

TEST_F(Containers, TabsSwitchWithAppearanceCallsAndCarryBadges) {
  auto* tabs = new TabBarController;
  tabs->setViewControllers({new LoggingScreen("One", &log), new LoggingScreen("Two", &log)});
  showWith(tabs);
  EXPECT_EQ(tabs->tabBar()->count(), 2);
  EXPECT_EQ(tabs->tabBar()->tabText(1), "Two");
  tabs->tabBar()->setCurrentIndex(1);
  EXPECT_EQ(log, (QStringList{"Two.load", "One.willDisappear", "Two.willAppear", "One.didDisappear",
                              "Two.didAppear"}));
  EXPECT_EQ(tabs->selectedIndex(), 1);
  tabs->setBadge(0, "3");
  EXPECT_EQ(tabs->badge(0), "3");
  halvio::test::saveScreenshot(host, "kit-tab-bar");
  {
    // The same text again (a backup tells its count far more often than it
    // changes): the badge stays as it is, the bar is neither laid out nor
    // painted again; another text is.
    QWidget* badge = tabs->tabBar()->tabButton(0, QTabBar::RightSide);
    ASSERT_NE(badge, nullptr);
    halvio::test::processFor(50);
    EventCounter counter;
    tabs->tabBar()->installEventFilter(&counter);
    badge->installEventFilter(&counter);
    for (int i = 0; i < 5; ++i) tabs->setBadge(0, "3");
    halvio::test::processFor(50);
    EXPECT_EQ(tabs->tabBar()->tabButton(0, QTabBar::RightSide), badge);
    EXPECT_EQ(counter.layouts, 0) << "the same badge laid the tab bar out again";
    EXPECT_EQ(counter.paints, 0) << "the same badge painted again";
    tabs->setBadge(0, "12");
    halvio::test::processFor(50);
    EXPECT_EQ(tabs->badge(0), "12");
    EXPECT_GT(counter.layouts + counter.paints, 0) << "a new text is laid out and shown";
    tabs->tabBar()->removeEventFilter(&counter);
    badge->removeEventFilter(&counter);
  }
  tabs->setBadge(0, "");
  EXPECT_EQ(tabs->badge(0), "");
  tabs->setSelectedIndex(7);
  EXPECT_EQ(tabs->selectedIndex(), 1) << "an index out of range changes nothing";
}

TEST_F(Containers, PresentedScreensCoverTheRootUntilDismissedAndCompletionsFollow) {
  auto* root = new LoggingScreen("Root", &log);
  showWith(root);
  auto* nav = new NavigationController(new LoggingScreen("Modal", &log));
  log.clear();
  bool presented = false;
  root->present(nav, [&] { presented = true; });
  EXPECT_EQ(log, (QStringList{"Root.willDisappear", "Modal.willAppear", "Root.didDisappear", "Modal.didAppear"}));
  EXPECT_FALSE(presented) << "the completion runs on the main queue";
  ASSERT_TRUE(halvio::test::processUntil([&] { return presented; }));
  EXPECT_EQ(host->top(), nav);
  EXPECT_EQ(root->presentedScreen(), nav);
  log.clear();
  bool dismissed = false;
  // A screen inside the presented stack dismisses the whole presentation.
  nav->topScreen()->dismiss([&] { dismissed = true; });
  EXPECT_EQ(log, (QStringList{"Modal.willDisappear", "Root.willAppear", "Modal.didDisappear", "Root.didAppear"}));
  ASSERT_TRUE(halvio::test::processUntil([&] { return dismissed; }));
  EXPECT_EQ(host->top(), root);
  EXPECT_EQ(root->presentedScreen(), nullptr);
}

TEST_F(Containers, DismissingAnEarlierPresentationTakesTheLaterOnesWithIt) {
  auto* root = new LoggingScreen("Root", &log);
  showWith(root);
  auto* first = new LoggingScreen("First", &log);
  auto* second = new LoggingScreen("Second", &log);
  root->present(first);
  first->present(second);
  log.clear();
  root->dismiss();
  EXPECT_EQ(log, (QStringList{"Second.willDisappear", "Root.willAppear", "Second.didDisappear", "Root.didAppear"}));
  EXPECT_EQ(host->top(), root);
}

// Each bar button offers the top screen's item alone: a tool button keeps
// every action it was given (and offers the others as a menu behind an
// arrow), so going back and forth must not pile them up. The bar keeps its
// height whether it shows buttons or a mark alone.
TEST_F(Containers, EachBarButtonOffersTheTopScreensItemAloneAndTheBarKeepsItsHeight) {
  auto* a = new LoggingScreen("A", &log);
  auto* home = new QAction(QString::fromUtf8("\u2302"), a);
  home->setEnabled(false);
  a->setLeftItem(home);
  auto* nav = new NavigationController(a);
  showWith(nav);
  QWidget* bar = nav->findChild<QWidget*>("navigationBar");
  ASSERT_NE(bar, nullptr);
  const auto barHeight = [bar] {
    halvio::test::processFor(20);  // the bar's layout follows its parts
    return bar->height();
  };
  const int markBarHeight = barHeight();
  a->setRightItem(new QAction("Folder settings", a));
  for (int round = 0; round < 2; ++round) {
    auto* b = new LoggingScreen("B", &log);
    auto* cancel = new QAction("Cancel", b);
    auto* create = new QAction("New folder", b);
    b->setLeftItem(cancel);
    b->setRightItem(create);
    nav->push(b);
    EXPECT_EQ(nav->leftButton()->actions(), QList<QAction*>{cancel}) << round;
    EXPECT_EQ(nav->rightButton()->actions(), QList<QAction*>{create}) << round;
    EXPECT_EQ(barHeight(), markBarHeight) << "with buttons as with the mark alone";
    nav->pop();
    EXPECT_EQ(nav->rightButton()->actions(), QList<QAction*>{a->rightItem()}) << round;
    EXPECT_TRUE(nav->leftButton()->actions().isEmpty()) << "the mark is no button's action";
  }
  a->setRightItem(nullptr);
  EXPECT_TRUE(nav->rightButton()->actions().isEmpty());
  EXPECT_EQ(barHeight(), markBarHeight);
}

// The screen a presentation goes back to takes the keyboard focus again
// (it followed the link into the screen that left).
TEST_F(Containers, AfterADismissalTheKeyboardFocusIsBackOnTheScreenBelow) {
  auto* root = new ListScreen("Root");
  auto* nav = new NavigationController(root);
  showWith(nav);
  QApplication::setActiveWindow(host);
  EXPECT_EQ(host->focusWidget(), root->list);
  auto* form = new ListScreen("Form");
  root->present(new NavigationController(form));
  EXPECT_EQ(host->focusWidget(), form->list);
  form->dismiss();
  EXPECT_EQ(host->focusWidget(), root->list);
}

}  // namespace
