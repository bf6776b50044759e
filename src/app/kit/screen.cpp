#include "app/kit/screen.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>

#include "app/kit/main_queue.h"
#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/tab_bar_controller.h"

namespace halvio::kit {

namespace {

template <typename T>
T* ancestor(const QWidget* widget) {
  for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget())
    if (auto* found = qobject_cast<T*>(w)) return found;
  return nullptr;
}

}  // namespace

Screen::Screen(QWidget* parent) : QWidget(parent) {}

bool Screen::event(QEvent* event) {
  // Outside a dialog a button takes only Space: Return and Enter that it
  // left come up to its screen, which presses it as Space would. Before the
  // screen's own keys (a Return that chooses a row or retries a picture):
  // the focused button is what the user means.
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool returnKey = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers others = key->modifiers() & ~Qt::KeypadModifier;
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (returnKey && others == Qt::NoModifier && button && isAncestorOf(button) && !key->isAutoRepeat() &&
        button->isEnabled() && button->isVisible()) {
      button->click();
      return true;
    }
  }
  return QWidget::event(event);
}

void Screen::setTitle(const QString& title) {
  m_title = title;
  emit navigationItemChanged();
}

void Screen::setLeftItem(QAction* item) {
  m_left = item;
  emit navigationItemChanged();
}

void Screen::setRightItem(QAction* item) {
  m_right = item;
  emit navigationItemChanged();
}

void Screen::loadViewIfNeeded() {
  if (m_loaded) return;
  m_loaded = true;
  viewDidLoad();
}

NavigationController* Screen::navigationController() const { return ancestor<NavigationController>(this); }

TabBarController* Screen::tabBarController() const { return ancestor<TabBarController>(this); }

void Screen::present(Screen* screen, std::function<void()> done) {
  ModalHost* host = ModalHost::of(this);
  if (!host || !screen) return;
  host->present(this, screen, std::move(done));
}

void Screen::dismiss(std::function<void()> done) {
  ModalHost* host = ModalHost::of(this);
  if (!host) return;
  // The presented screen this one belongs to, else the one it presented.
  for (const Screen* s = this; s; s = ancestor<Screen>(s)) {
    if (s->m_presenting) {
      host->dismiss(const_cast<Screen*>(s), std::move(done));
      return;
    }
  }
  if (m_presented) host->dismiss(m_presented, std::move(done));
}

void Screen::takeFocus() {
  if (Screen* child = visibleChild()) {
    child->takeFocus();
    return;
  }
  if (Screen* shown = m_presented) {
    shown->takeFocus();
    return;
  }
  setFocus(Qt::OtherFocusReason);
}

void Screen::notifyWillAppear() {
  loadViewIfNeeded();
  m_appeared = true;
  viewWillAppear();
  if (Screen* child = visibleChild()) child->notifyWillAppear();
}

void Screen::notifyDidAppear() {
  viewDidAppear();
  if (Screen* child = visibleChild()) child->notifyDidAppear();
}

void Screen::notifyWillDisappear() {
  m_appeared = false;
  viewWillDisappear();
  if (Screen* child = visibleChild()) child->notifyWillDisappear();
}

void Screen::notifyDidDisappear() {
  viewDidDisappear();
  if (Screen* child = visibleChild()) child->notifyDidDisappear();
}

}  // namespace halvio::kit
