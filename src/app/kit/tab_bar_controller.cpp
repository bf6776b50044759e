#include "app/kit/tab_bar_controller.h"

#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <functional>

namespace halvio::kit {

TabBarController::TabBarController(QWidget* parent)
    : Screen(parent), m_stack(new QStackedWidget(this)), m_tabs(new QTabBar(this)) {
  m_tabs->setShape(QTabBar::RoundedSouth);
  m_tabs->setExpanding(true);
  m_tabs->setDrawBase(false);
  // Every tab stays in reach and whole: no scroll buttons, no elided titles
  // (the window is never narrower than the tabs).
  m_tabs->setUsesScrollButtons(false);
  m_tabs->setElideMode(Qt::ElideNone);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(m_stack, 1);
  layout->addWidget(m_tabs);
  connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
    if (index != m_selected) setSelectedIndex(index);
  });
  addSwitchKeys();
}

void TabBarController::addSwitchKeys() {
  // The desktop's keys for the next and the previous tab (round the ends),
  // and Ctrl+1 to Ctrl+9 for a tab by its place. They work while the tabs
  // are shown in the active window: not under a screen presented over them,
  // nor while an alert is open.
  const auto add = [this](const QKeySequence& keys, std::function<void()> act) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, std::move(act));
  };
  const auto step = [this](int by) {
    const int count = static_cast<int>(m_screens.size());
    if (count > 0) setSelectedIndex(((m_selected + by) % count + count) % count);
  };
  for (QKeyCombination keys : {Qt::CTRL | Qt::Key_Tab, Qt::CTRL | Qt::Key_PageDown})
    add(QKeySequence(keys), [step] { step(1); });
  for (QKeyCombination keys : {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, Qt::CTRL | Qt::SHIFT | Qt::Key_Tab,
                               Qt::CTRL | Qt::Key_PageUp})
    add(QKeySequence(keys), [step] { step(-1); });
  for (int i = 0; i < 9; ++i)
    add(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i)), [this, i] { setSelectedIndex(i); });
}

void TabBarController::setViewControllers(const QList<Screen*>& screens) {
  for (Screen* s : screens) {
    m_screens.append(s);
    m_stack->addWidget(s);
    const int index = m_tabs->addTab(s->title());
    connect(s, &Screen::navigationItemChanged, this, [this, s] {
      const int i = m_screens.indexOf(s);
      if (i >= 0 && m_tabs->tabText(i) != s->title() && !s->title().isEmpty()) m_tabs->setTabText(i, s->title());
    });
    (void)index;
  }
  if (m_selected < 0 && !m_screens.isEmpty()) setSelectedIndex(0);
}

QList<Screen*> TabBarController::viewControllers() const {
  QList<Screen*> list;
  for (const auto& s : m_screens) list.append(s);
  return list;
}

int TabBarController::selectedIndex() const { return m_selected; }

Screen* TabBarController::selectedScreen() const {
  return m_selected >= 0 && m_selected < m_screens.size() ? m_screens[m_selected].data() : nullptr;
}

void TabBarController::setSelectedIndex(int index) {
  if (index < 0 || index >= m_screens.size() || index == m_selected) return;
  Screen* leaving = selectedScreen();
  Screen* coming = m_screens[index];
  const bool shown = isAppeared();
  coming->loadViewIfNeeded();
  if (shown && leaving) leaving->notifyWillDisappear();
  if (shown) coming->notifyWillAppear();
  m_selected = index;
  m_stack->setCurrentWidget(coming);
  if (m_tabs->currentIndex() != index) m_tabs->setCurrentIndex(index);
  if (shown && leaving) leaving->notifyDidDisappear();
  if (shown) coming->notifyDidAppear();
  if (shown) coming->takeFocus();
  emit selectedIndexChanged(index);
}

void TabBarController::setBadge(int index, const QString& text) {
  if (index < 0 || index >= m_tabs->count()) return;
  if (text.isEmpty()) {
    if (!m_tabs->tabButton(index, QTabBar::RightSide)) return;  // none shown: nothing to change
    if (QWidget* old = m_tabs->tabButton(index, QTabBar::RightSide)) old->deleteLater();
    m_tabs->setTabButton(index, QTabBar::RightSide, nullptr);
    return;
  }
  auto* label = qobject_cast<QLabel*>(m_tabs->tabButton(index, QTabBar::RightSide));
  // The same text: nothing to lay out or paint again (a backup tells its
  // count far more often than it changes).
  if (label && label->text() == text) return;
  if (!label) {
    label = new QLabel(m_tabs);
    label->setObjectName("badge");
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("QLabel { background: #e0302a; color: white; border-radius: 8px; padding: 0 5px; }");
  }
  label->setText(text);
  label->adjustSize();
  // Handed to the tab bar again: it lays the tab out for the badge's new
  // size (a longer number would otherwise be cut to the old width).
  m_tabs->setTabButton(index, QTabBar::RightSide, nullptr);
  m_tabs->setTabButton(index, QTabBar::RightSide, label);
}

QString TabBarController::badge(int index) const {
  auto* label = qobject_cast<QLabel*>(m_tabs->tabButton(index, QTabBar::RightSide));
  return label ? label->text() : QString();
}

}  // namespace halvio::kit
