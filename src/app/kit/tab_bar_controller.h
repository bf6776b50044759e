#pragma once

#include <QList>
#include <QPointer>

#include "app/kit/screen.h"

class QStackedWidget;
class QTabBar;

namespace halvio::kit {

// Screens side by side, one shown at a time, chosen with a tab bar at the
// bottom; each tab can carry a badge (a short text, e.g. a count). Switching
// gives the screen that leaves and the one that comes their appearance calls
// while the tab bar is on screen. Keyboard: Ctrl+Tab and Ctrl+PgDown go to
// the next tab, Ctrl+Shift+Tab and Ctrl+PgUp to the previous one, Ctrl+1..9
// to a tab by its place.
class TabBarController : public Screen {
  Q_OBJECT
 public:
  explicit TabBarController(QWidget* parent = nullptr);

  // The tabs, taken over; each tab shows its screen's title.
  void setViewControllers(const QList<Screen*>& screens);
  QList<Screen*> viewControllers() const;
  int selectedIndex() const;
  void setSelectedIndex(int index);
  Screen* selectedScreen() const;

  // An empty text removes the badge. The text the badge shows already
  // changes nothing (no layout, no paint).
  void setBadge(int index, const QString& text);
  QString badge(int index) const;

  QTabBar* tabBar() const { return m_tabs; }

 signals:
  void selectedIndexChanged(int index);

 protected:
  Screen* visibleChild() const override { return selectedScreen(); }

 private:
  void addSwitchKeys();

  QStackedWidget* m_stack;
  QTabBar* m_tabs;
  QList<QPointer<Screen>> m_screens;
  int m_selected = -1;
};

}  // namespace halvio::kit
