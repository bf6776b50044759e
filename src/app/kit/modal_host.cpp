/*
 * Keeps a list of presented screens above one root and shows one screen at a time through a
 * stacked layout. present and dismiss ask top() which screen is shown before they change the list,
 * and dismiss asks again afterwards to learn which one comes back. Appearance calls and focus are
 * given only while the host is visible; a screen presented in a hidden host gets them later from
 * notifyShown.
 */
#include "app/kit/modal_host.h"

#include <QStackedLayout>

#include "app/kit/main_queue.h"
#include "app/kit/screen.h"
#include "app/kit/tool_tip_fit.h"

namespace halvio::kit {

ModalHost::ModalHost(QWidget* parent) : QWidget(parent), m_stack(new QStackedLayout(this)) {
  m_stack->setContentsMargins(0, 0, 0, 0);
  // The window's tips name files and devices: none runs off the screen.
  keepToolTipsOnScreen();
}

ModalHost* ModalHost::of(const QWidget* widget) {
  for (QWidget* w = const_cast<QWidget*>(widget); w; w = w->parentWidget())
    if (auto* host = qobject_cast<ModalHost*>(w)) return host;
  return nullptr;
}

void ModalHost::setRoot(Screen* root) {
  m_root = root;
  m_stack->insertWidget(0, root);
  if (m_presented.isEmpty()) m_stack->setCurrentWidget(root);
}

Screen* ModalHost::top() const {
  // The entries are weak links: a screen deleted elsewhere leaves a null, which is skipped, so [A,
  // null] gives A.
  for (int i = m_presented.size() - 1; i >= 0; --i)
    if (m_presented[i]) return m_presented[i];
  return m_root;
}

void ModalHost::present(Screen* presenter, Screen* presented, std::function<void()> done) {
  Screen* before = top();
  presented->loadViewIfNeeded();
  m_stack->addWidget(presented);
  presented->m_presenting = presenter;
  if (presenter) presenter->m_presented = presented;
  const bool shown = isVisible();
  if (shown && before) before->notifyWillDisappear();
  if (shown) presented->notifyWillAppear();
  // Appended after the will-calls, so top() still answers the old screen while they run.
  m_presented.append(presented);
  m_stack->setCurrentWidget(presented);
  if (shown && before) before->notifyDidDisappear();
  if (shown) presented->notifyDidAppear();
  if (shown) presented->takeFocus();
  if (done) postToMain(this, std::move(done));
}

void ModalHost::dismiss(Screen* presented, std::function<void()> done) {
  const int index = m_presented.indexOf(presented);
  if (index < 0) {
    // A screen not in the list, such as one already dismissed, changes nothing, but its completion
    // still runs.
    if (done) postToMain(this, std::move(done));
    return;
  }
  const bool shown = isVisible();
  Screen* leaving = top();
  QList<QPointer<Screen>> gone = m_presented.mid(index);
  // Dismissing B in [A, B, C] leaves [A] and puts B and C in gone; only C, the one in view, gets
  // disappearance calls.
  m_presented = m_presented.mid(0, index);
  Screen* coming = top();
  // The presenters no longer show what goes, so the focus comes back to
  // them (it would follow the link into the screen that leaves).
  for (const QPointer<Screen>& s : gone)
    if (s && s->m_presenting && s->m_presenting->m_presented == s) s->m_presenting->m_presented = nullptr;
  if (shown && leaving) leaving->notifyWillDisappear();
  if (shown && coming) coming->notifyWillAppear();
  if (coming) m_stack->setCurrentWidget(coming);
  if (shown && leaving) leaving->notifyDidDisappear();
  if (shown && coming) coming->notifyDidAppear();
  if (shown && coming) coming->takeFocus();
  for (const QPointer<Screen>& s : gone) {
    if (!s) continue;
    m_stack->removeWidget(s);
    s->hide();
    // A leaving screen's own code may have started the dismissal, so its deletion waits for the
    // event loop.
    s->deleteLater();
  }
  if (done) postToMain(this, std::move(done));
}

void ModalHost::notifyShown() {
  if (Screen* s = top()) {
    s->notifyWillAppear();
    s->notifyDidAppear();
    s->takeFocus();
  }
}

void ModalHost::notifyHidden() {
  if (Screen* s = top()) {
    s->notifyWillDisappear();
    s->notifyDidDisappear();
  }
}

}  // namespace halvio::kit
