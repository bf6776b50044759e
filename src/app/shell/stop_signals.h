#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace halvio::app {

// SIGTERM (a logout, a shutdown), SIGINT (Ctrl+C) and SIGHUP (the terminal
// closed) end the application as quitting does, without its question: the
// first one calls stop(signal) on the GUI thread, which ends the event loop;
// the end then cancels the work still running (an upload removes what it
// wrote) within its limit. A second one ends the process at once, killed by
// that signal. The handlers only write to a pipe the GUI thread watches (no
// thread, no timer: nothing wakes while no signal comes); signals are not
// blocked, so the programs the application starts get them as usual.
// One at a time per process; its end gives the signals their default action
// back.
class StopSignals : public QObject {
  Q_OBJECT
 public:
  explicit StopSignals(std::function<void(int signal)> stop, QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether the handlers are in place (a pipe could be made).
  bool installed() const { return m_notifier != nullptr; }

 private:
  void readSignal();

  std::function<void(int)> m_stop;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace halvio::app
