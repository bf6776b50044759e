#pragma once

#include <QMainWindow>
#include <QDialog>
#include <QPointer>
#include <QStringList>

class QTimer;

namespace halvio::app {

// The receiver of the single taps (clicks) inside one observed view.
class TapDetectingWindowDelegate {
 public:
  virtual ~TapDetectingWindowDelegate() = default;
  // point: the tap's x and y in the observed view, each formatted with "%f".
  virtual void userDidTapWebView(const QStringList& point) = 0;
};

// The application's window. It reports a single click inside viewToObserve
// to its observer 0.5 seconds after the button went up, unless a second
// click at the same point (a double click) follows; clicks outside the view
// and with more than one button are never reported.
class TapDetectingWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit TapDetectingWindow(QWidget* parent = nullptr);
  TapDetectingWindow(QWidget* viewToObserve, TapDetectingWindowDelegate* observer);

  void setViewToObserve(QWidget* view) { m_view = view; }
  void setControllerThatObserves(TapDetectingWindowDelegate* observer) { m_observer = observer; }
  QWidget* viewToObserve() const { return m_view; }
  TapDetectingWindowDelegate* controllerThatObserves() const { return m_observer; }
  // Forgets the observer and the view when observer is the current one.
  void clearController(TapDetectingWindowDelegate* observer);
  void forwardTap(const QStringList& point);

  // The question asked before closing while work the close would throw
  // away runs (an upload); null when none is open. It follows the work: its
  // text says how far each got, and it closes when none runs any more.
  QDialog* closeQuestion() const { return m_closeQuestion; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Closing the window ends the application: while an upload runs it asks
  // first, the safe answer (keep it running) focused.
  void closeEvent(QCloseEvent* event) override;

 private:
  static QString closeQuestionText(const QStringList& running);
  struct Pending {
    QStringList point;
    QTimer* timer;
  };
  QPointer<QWidget> m_view;
  TapDetectingWindowDelegate* m_observer = nullptr;
  QList<Pending> m_pending;
  bool m_afterDouble = false;  // the release of a double click is still to come
  QPointer<QDialog> m_closeQuestion;
  bool m_closeConfirmed = false;
};

}  // namespace halvio::app
