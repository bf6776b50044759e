#include "app/kit/tab_bar_controller.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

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
    if (QWidget* old = m_tabs->tabButton(index, QTabBar::RightSide)) old->deleteLater();
    m_tabs->setTabButton(index, QTabBar::RightSide, nullptr);
    return;
  }
  auto* label = qobject_cast<QLabel*>(m_tabs->tabButton(index, QTabBar::RightSide));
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
