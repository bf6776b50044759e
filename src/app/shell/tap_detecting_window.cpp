/*
 * Watches the mouse events of the whole application and turns a lone click in the observed view
 * into a delayed report to the observer. A release queues its point in m_pending with a 500 ms
 * timer of its own; a double click at the same point takes the entry out, otherwise the timeout
 * sends it through forwardTap. Closing is held back while unfinished work runs: the answer to the
 * question comes in a callback, which on "Quit" closes the window again with m_closeConfirmed set.
 */
#include "app/shell/tap_detecting_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

#include "app/kit/alerts.h"
#include "app/kit/unfinished_work.h"

namespace halvio::app {

TapDetectingWindow::TapDetectingWindow(QWidget* parent) : QMainWindow(parent) {
  // Every click anywhere in the application passes here first.
  qApp->installEventFilter(this);
}

TapDetectingWindow::TapDetectingWindow(QWidget* viewToObserve, TapDetectingWindowDelegate* observer)
    : TapDetectingWindow(nullptr) {
  m_view = viewToObserve;
  m_observer = observer;
}

// The observer is a plain pointer, unlike m_view, so it has to be cleared before it is destroyed.
// A call from an observer already replaced leaves its successor in place.
void TapDetectingWindow::clearController(TapDetectingWindowDelegate* observer) {
  if (observer != m_observer) return;
  m_view = nullptr;
  m_observer = nullptr;
}

void TapDetectingWindow::forwardTap(const QStringList& point) {
  if (m_observer) m_observer->userDidTapWebView(point);
}

void TapDetectingWindow::closeEvent(QCloseEvent* event) {
  const QStringList running = kit::unfinishedWork();
  if (running.isEmpty() || m_closeConfirmed) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  if (m_closeQuestion && m_closeQuestion->isVisible()) return;  // asked already
  QPointer<TapDetectingWindow> guard(this);
  m_closeQuestion = kit::showAlert(
      this, QStringLiteral("Quit while uploading?"), closeQuestionText(running),
      {{QStringLiteral("Keep uploading"), 0}, {QStringLiteral("Quit"), 1}}, 0, [guard](int tag) {
        if (!guard || tag != 1) return;
        // Set before close(), which comes back into closeEvent: with work still running it would
        // otherwise ask again.
        guard->m_closeConfirmed = true;
        guard->close();
      });
  // The question follows the work: it says how far each got, and goes once
  // nothing runs (there is nothing left to ask about; the window stays).
  QPointer<QDialog> question = m_closeQuestion;
  kit::watchUnfinishedWork(question, [question] {
    const QStringList now = kit::unfinishedWork();
    if (now.isEmpty()) {
      question->close();
    } else {
      kit::setAlertMessage(question, closeQuestionText(now));
    }
  });
}

QString TapDetectingWindow::closeQuestionText(const QStringList& running) {
  return QStringLiteral("Still uploading:\n") + running.join('\n') +
         QStringLiteral("\nQuitting stops it and removes what is on the device so far.");
}

bool TapDetectingWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonDblClick) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // The filter also sees receivers that are not widgets, such as a QWindow; they cast to null and
  // are passed over.
  if (!m_view || !m_observer || !widget || !widget->isWidgetType()) return false;
  if (widget != m_view && !m_view->isAncestorOf(widget)) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  // One finger: one button, and no other held.
  if (mouse->buttons() != Qt::NoButton && event->type() == QEvent::MouseButtonRelease) return false;
  // The event's own position is relative to the widget that got it, perhaps a child, so the global
  // one is mapped into the view.
  const QPointF at = m_view->mapFromGlobal(mouse->globalPosition());
  const QStringList point{QString::asprintf("%f", at.x()), QString::asprintf("%f", at.y())};
  if (event->type() == QEvent::MouseButtonDblClick) m_afterDouble = true;
  // Worked out before the next line clears the flag: a double click comes as release,
  // double-click, release, and that last release must not start a timer.
  const bool second = event->type() == QEvent::MouseButtonDblClick || m_afterDouble;
  if (event->type() == QEvent::MouseButtonRelease) m_afterDouble = false;
  if (!second) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, point] {
      for (int i = 0; i < m_pending.size(); ++i)
        if (m_pending[i].timer == timer) m_pending.removeAt(i);
      timer->deleteLater();
      // Goes to whoever observes now, not at the time of the click; with no observer the tap is
      // dropped.
      forwardTap(point);
    });
    m_pending.append({point, timer});
    timer->start(500);
  } else {
    // A second click (its double-click event and its release): the first one's report at the same point is cancelled.
    for (int i = m_pending.size() - 1; i >= 0; --i) {
      // Walking from the end, removeAt shifts only entries already looked at.
      if (m_pending[i].point != point) continue;
      m_pending[i].timer->stop();
      m_pending[i].timer->deleteLater();
      m_pending.removeAt(i);
    }
  }
  return false;
}

}  // namespace halvio::app
