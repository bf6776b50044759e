#pragma once

#include <QList>
#include <QPointer>

#include "app/kit/screen.h"

class QLabel;
class QShortcut;
class QStackedWidget;
class QToolButton;

namespace halvio::kit {

class ElidedLabel;

// A stack of screens with a bar on top: the back button whenever there is a
// screen to go back to, the top screen's left item beside it (Cancel of a
// choose-folder flow goes with Back, it does not replace it), the top
// screen's title and its right item. Pushing and popping give the screen
// that leaves and the one that comes their appearance calls while the stack
// itself is on screen, and the one that comes the keyboard focus. Popped
// screens are deleted later.
//
// Keyboard: Alt+Left (the desktop's Back key), Backspace and Escape go back
// while the keyboard focus is inside the stack; at the first screen Escape
// triggers its left item (Cancel) when it has an enabled one; a back key
// with nothing to do is left to the screen. A left item that is disabled has
// no action: it is shown as a mark, not as a button. Each bar button offers
// exactly the top screen's item.
class NavigationController : public Screen {
  Q_OBJECT
 public:
  explicit NavigationController(Screen* root = nullptr, QWidget* parent = nullptr);

  void push(Screen* screen);
  // Pops the top screen unless it is the only one; returns it (deleted later).
  Screen* pop();
  // Pops down to the first screen.
  void popToRoot();
  // Pops the screens above screen; nothing when screen is not in the stack.
  void popTo(Screen* screen);
  Screen* topScreen() const;
  Screen* rootScreen() const;
  int depth() const { return m_screens.size(); }
  // The screens from the first to the top.
  QList<Screen*> screens() const;

  // The bar's parts, for tests and the tour.
  QToolButton* backButton() const { return m_back; }
  QToolButton* leftButton() const { return m_leftButton; }
  QLabel* leftMark() const { return m_leftMark; }
  QToolButton* rightButton() const { return m_rightButton; }
  QString barTitle() const;

 protected:
  Screen* visibleChild() const override { return topScreen(); }

 private:
  void updateBar();
  void popOne(bool animate);
  // A back key: pops when there is a screen to go back to; with cancel, at
  // the first screen, triggers the enabled left item instead.
  void goBack(bool cancel);

  QStackedWidget* m_stack;
  QToolButton* m_back;
  QToolButton* m_leftButton;
  QToolButton* m_rightButton;
  QLabel* m_leftMark;
  ElidedLabel* m_title;
  QList<QShortcut*> m_backKeys;    // Alt+Left, Backspace
  QList<QShortcut*> m_cancelKeys;  // Escape
  QList<QPointer<Screen>> m_screens;
};

}  // namespace halvio::kit
