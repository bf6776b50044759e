/*
 * Folds the main window's visibility and Qt's application state into one AppState: the
 * application's signal and the watched window's events both lead to update(), which works the
 * state out afresh.
 */
#include "app/services/app_state.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace halvio::app {

WindowAppStateSource::WindowAppStateSource(QObject* parent) : AppStateSource(parent) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { update(); });
}

void WindowAppStateSource::setWindow(QWidget* window) {
  if (m_window) m_window->removeEventFilter(this);
  m_window = window;
  if (m_window) m_window->installEventFilter(this);
  update();
}

bool WindowAppStateSource::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window) {
    switch (event->type()) {
      case QEvent::WindowStateChange:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        update();
        break;
      default:
        break;
    }
  }
  // False lets the window still handle the event itself.
  return false;
}

void WindowAppStateSource::update() {
  AppState next;
  // Tested first, so a minimised window counts as Background even while Qt still reports the
  // application active.
  if (m_window && (!m_window->isVisible() || m_window->isMinimized()))
    next = AppState::Background;
  else if (QGuiApplication::applicationState() == Qt::ApplicationActive)
    next = AppState::Active;
  else if (QGuiApplication::applicationState() == Qt::ApplicationHidden ||
           QGuiApplication::applicationState() == Qt::ApplicationSuspended)
    next = AppState::Background;
  else
    next = AppState::Inactive;
  // One switch of focus can arrive as several events; listeners hear of it once.
  if (next == m_state) return;
  // Stored before the signal, so a slot that calls state() reads the new value.
  m_state = next;
  emit changed(next);
}

}  // namespace halvio::app
