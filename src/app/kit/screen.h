#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QAction;

namespace halvio::kit {

class NavigationController;
class TabBarController;

// The base of every screen: a widget with a navigation item (title, left and
// right bar items) and the appearance calls of the phone's toolkit, in its
// order: viewDidLoad once before the first appearance, then for each
// appearance viewWillAppear, viewDidAppear, and for each disappearance
// viewWillDisappear, viewDidDisappear. The containers (navigation stack, tab
// bar, modal presentation) make these calls and pass them on to the screen
// they show; a screen never makes them itself. GUI thread only.
class Screen : public QWidget {
  Q_OBJECT
 public:
  explicit Screen(QWidget* parent = nullptr);

  QString title() const { return m_title; }
  void setTitle(const QString& title);
  // Bar items shown by the navigation stack while this screen is on top;
  // null for none. The screen does not take the action over: give it a
  // parent (usually the screen).
  QAction* leftItem() const { return m_left; }
  QAction* rightItem() const { return m_right; }
  void setLeftItem(QAction* item);
  void setRightItem(QAction* item);

  // Runs viewDidLoad unless it ran already.
  void loadViewIfNeeded();
  bool isViewLoaded() const { return m_loaded; }
  // Between viewWillAppear and viewWillDisappear.
  bool isAppeared() const { return m_appeared; }

  // The nearest containers around this screen; null when none.
  NavigationController* navigationController() const;
  TabBarController* tabBarController() const;

  // Shows screen over everything the window shows (modal), taking it over;
  // done runs on the main queue once it is on screen.
  void present(Screen* screen, std::function<void()> done = {});
  // Ends the modal presentation this screen belongs to (itself or a
  // container around it, or else the one it presented), then runs done on
  // the main queue. Screens presented above it go too.
  void dismiss(std::function<void()> done = {});
  // The screen this one presented and that is still shown; null when none.
  Screen* presentedScreen() const { return m_presented; }
  // The screen that presented this one; null when it was not presented.
  Screen* presentingScreen() const { return m_presenting; }

  // Gives the keyboard focus to what the user works with on this screen (its
  // focus proxy, e.g. a list), or to the screen a container shows now. The
  // containers call it on the screen that comes, so typing reaches it.
  void takeFocus();

  // The appearance calls, made by the containers.
  void notifyWillAppear();
  void notifyDidAppear();
  void notifyWillDisappear();
  void notifyDidDisappear();

 signals:
  void navigationItemChanged();

 protected:
  virtual void viewDidLoad() {}
  virtual void viewWillAppear() {}
  virtual void viewDidAppear() {}
  virtual void viewWillDisappear() {}
  virtual void viewDidDisappear() {}
  // A container: the child screen it shows now, which gets the same calls.
  virtual Screen* visibleChild() const { return nullptr; }
  // Return and Enter press the button that has the focus (see screen.cpp).
  bool event(QEvent* event) override;

 private:
  friend class ModalHost;
  QString m_title;
  QPointer<QAction> m_left;
  QPointer<QAction> m_right;
  bool m_loaded = false;
  bool m_appeared = false;
  QPointer<Screen> m_presented;
  QPointer<Screen> m_presenting;
};

}  // namespace halvio::kit
