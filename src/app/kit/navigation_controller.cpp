#include "app/kit/navigation_controller.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/back_keys.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"

namespace halvio::kit {
namespace {

// Shows exactly one action on a bar button (none: the button keeps no
// action). A tool button keeps every action it was ever given and offers the
// others as a menu, so the earlier screens' actions are taken off first.
void showAction(QToolButton* button, QAction* action) {
  for (QAction* old : button->actions())
    if (old != action) button->removeAction(old);
  button->setDefaultAction(action);
}

}  // namespace

NavigationController::NavigationController(Screen* root, QWidget* parent)
    : Screen(parent),
      m_stack(new QStackedWidget(this)),
      m_back(new QToolButton(this)),
      m_leftButton(new QToolButton(this)),
      m_rightButton(new QToolButton(this)),
      m_leftMark(new QLabel(this)),
      m_title(new ElidedLabel(this)) {
  auto* bar = new QWidget(this);
  bar->setObjectName("navigationBar");
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(6, 4, 6, 4);
  m_back->setText(QString::fromUtf8("\u2039 Back"));
  m_back->setObjectName("backButton");
  m_title->setAlignment(Qt::AlignCenter);
  // A title is a name from a device: never read as markup.
  m_title->setTextFormat(Qt::PlainText);
  m_leftMark->setTextFormat(Qt::PlainText);
  // The bar is as high with a title alone as with buttons, so the content
  // stays where it is from one screen to the next.
  m_title->setMinimumHeight(m_back->sizeHint().height());
  QFont bold = m_title->font();
  bold.setBold(true);
  m_title->setFont(bold);
  m_leftMark->setObjectName("leftMark");
  m_leftMark->setContentsMargins(6, 0, 6, 0);
  barLayout->addWidget(m_back);
  barLayout->addWidget(m_leftButton);
  barLayout->addWidget(m_leftMark);
  barLayout->addWidget(m_title, 1);
  barLayout->addWidget(m_rightButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(bar);
  layout->addWidget(m_stack, 1);
  connect(m_back, &QToolButton::clicked, this, [this] { pop(); });
  // Back keys, while the focus is inside this stack.
  const BackKeys keys = addBackKeys(this, [this](bool cancel) { goBack(cancel); });
  m_backKeys = keys.back;
  m_cancelKeys = keys.cancel;
  if (root) push(root);
  updateBar();
}

void NavigationController::goBack(bool cancel) {
  if (m_back->isVisible()) {
    pop();
    return;
  }
  Screen* top = topScreen();
  QAction* left = top ? top->leftItem() : nullptr;
  if (cancel && left && left->isEnabled()) left->trigger();
}

Screen* NavigationController::topScreen() const { return m_screens.isEmpty() ? nullptr : m_screens.last(); }

Screen* NavigationController::rootScreen() const { return m_screens.isEmpty() ? nullptr : m_screens.first(); }

QList<Screen*> NavigationController::screens() const {
  QList<Screen*> all;
  for (const QPointer<Screen>& screen : m_screens)
    if (screen) all.append(screen.data());
  return all;
}

QString NavigationController::barTitle() const { return m_title->fullText(); }

void NavigationController::push(Screen* screen) {
  if (!screen) return;
  Screen* before = topScreen();
  const bool shown = isAppeared();
  if (before) disconnect(before, &Screen::navigationItemChanged, this, nullptr);
  screen->loadViewIfNeeded();
  m_stack->addWidget(screen);
  if (shown && before) before->notifyWillDisappear();
  if (shown) screen->notifyWillAppear();
  m_screens.append(screen);
  m_stack->setCurrentWidget(screen);
  if (shown && before) before->notifyDidDisappear();
  if (shown) screen->notifyDidAppear();
  connect(screen, &Screen::navigationItemChanged, this, &NavigationController::updateBar);
  updateBar();
  if (shown) screen->takeFocus();
}

Screen* NavigationController::pop() {
  if (m_screens.size() < 2) return nullptr;
  Screen* leaving = topScreen();
  popOne(true);
  return leaving;
}

void NavigationController::popToRoot() {
  while (m_screens.size() > 1) popOne(true);
}

void NavigationController::popTo(Screen* screen) {
  if (!m_screens.contains(screen)) return;
  while (topScreen() != screen) popOne(true);
}

void NavigationController::popOne(bool) {
  Screen* leaving = m_screens.takeLast();
  Screen* coming = topScreen();
  const bool shown = isAppeared();
  disconnect(leaving, &Screen::navigationItemChanged, this, nullptr);
  if (shown) leaving->notifyWillDisappear();
  if (shown && coming) coming->notifyWillAppear();
  if (coming) m_stack->setCurrentWidget(coming);
  if (shown) leaving->notifyDidDisappear();
  if (shown && coming) coming->notifyDidAppear();
  m_stack->removeWidget(leaving);
  leaving->hide();
  leaving->deleteLater();
  if (coming) connect(coming, &Screen::navigationItemChanged, this, &NavigationController::updateBar);
  updateBar();
  if (shown && coming) coming->takeFocus();
}

void NavigationController::updateBar() {
  Screen* top = topScreen();
  m_title->setFullText(top ? shownName(top->title()) : QString());
  QAction* left = top ? top->leftItem() : nullptr;
  QAction* right = top ? top->rightItem() : nullptr;
  // A left item without an action is a mark (the devices tab's home symbol).
  const bool mark = left && !left->isEnabled();
  showAction(m_leftButton, mark ? nullptr : left);
  m_leftButton->setVisible(left && !mark);
  m_leftMark->setText(mark ? left->text() : QString());
  m_leftMark->setToolTip(mark ? plainToolTip(left->toolTip()) : QString());
  m_leftMark->setVisible(mark);
  showAction(m_rightButton, right);
  m_rightButton->setVisible(right != nullptr);
  const bool back = m_screens.size() > 1;
  m_back->setVisible(back);
  // A back key that has nothing to do leaves the key to the screen.
  for (QShortcut* key : m_backKeys) key->setEnabled(back);
  for (QShortcut* key : m_cancelKeys) key->setEnabled(back || (left && !mark));
}

}  // namespace halvio::kit
