#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class QStackedLayout;

namespace halvio::kit {

class Screen;

// The window's content: the root screen, with the screens presented modally
// stacked above it (the last one presented is the one shown). Presenting
// takes the presented screen over; dismissing deletes it later. The screen
// that goes out of view and the one that comes in get their appearance calls
// in the toolkit's order (will-disappear, will-appear, did-disappear,
// did-appear). Completions run on the main queue. GUI thread only.
class ModalHost : public QWidget {
  Q_OBJECT
 public:
  explicit ModalHost(QWidget* parent = nullptr);

  // The host around widget; null when there is none.
  static ModalHost* of(const QWidget* widget);

  // The root screen, taken over; shown when nothing is presented.
  void setRoot(Screen* root);
  Screen* root() const { return m_root; }
  // The screen shown now: the last presented, else the root.
  Screen* top() const;

  void present(Screen* presenter, Screen* presented, std::function<void()> done);
  // Takes presented, and every screen presented after it, off the screen.
  void dismiss(Screen* presented, std::function<void()> done);

  // The window became visible or hidden: the shown screen appears or disappears.
  void notifyShown();
  void notifyHidden();

 private:
  QStackedLayout* m_stack;
  QPointer<Screen> m_root;
  QList<QPointer<Screen>> m_presented;
};

}  // namespace halvio::kit
