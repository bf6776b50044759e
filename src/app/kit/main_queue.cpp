#include "app/kit/main_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/log.h"

namespace halvio::kit {
namespace {

void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    HALVIO_LOG("main queue: work ended with an error: " << halvio::quotedForLog(e.what()));
  } catch (...) {
    HALVIO_LOG("main queue: work ended with an unknown error");
  }
}

std::atomic<int> g_offMainGuards{0};

// A weak link to guard may only be made on the GUI thread: elsewhere the
// object may be being destroyed meanwhile.
void checkGuardThread() {
  if (onMainThread() || !QCoreApplication::instance()) return;
  if (g_offMainGuards++ == 0) HALVIO_LOG("main queue: a weak link made off the GUI thread (use one made on it)");
}

}  // namespace

int guardsMadeOffMainThread() { return g_offMainGuards.load(); }

namespace {

// The work waiting for the GUI thread, in the order it was posted. It is
// reachable for the whole process: work still waiting when the event loop
// has ended is never run, and is not lost to the leak checker either. The
// lock also orders the posting thread's writes before the work runs (the
// sanitizer sees it, unlike the locks inside Qt's libraries).
std::mutex g_waitingMutex;
std::deque<std::function<void()>>& waitingWork() {
  static auto* waiting = new std::deque<std::function<void()>>;
  return *waiting;
}

// Receives one queued call per posted piece of work on the GUI thread and
// runs the oldest waiting one: queued calls of one receiver arrive in the
// order they were posted. The calls carry nothing, so no event field that
// application-wide event filters read was written by the posting thread.
class WorkReceiver : public QObject {
  Q_OBJECT
 public slots:
  void run() {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(g_waitingMutex);
      if (waitingWork().empty()) return;
      work = std::move(waitingWork().front());
      waitingWork().pop_front();
    }
    runGuarded(work);
  }
};

WorkReceiver* receiver(QCoreApplication* app) {
  static std::mutex mutex;
  static WorkReceiver* made = nullptr;
  static QCoreApplication* madeFor = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!made || madeFor != app) {
    // Made on whichever thread posts first, then given to the GUI thread;
    // it lives as long as the process (work may be posted until the end).
    made = new WorkReceiver;
    made->moveToThread(app->thread());
    madeFor = app;
  }
  return made;
}

// The receiver is made on the GUI thread as the application object is made,
// before any worker posts (a receiver made by a worker would be read by Qt
// on the GUI thread before the work's hand-over is taken).
void makeReceiverOnGuiThread() {
  if (QCoreApplication* app = QCoreApplication::instance()) receiver(app);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(makeReceiverOnGuiThread)

void postToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !work) return;
  WorkReceiver* target = receiver(app);
  {
    std::lock_guard<std::mutex> lock(g_waitingMutex);
    waitingWork().push_back(std::move(work));
  }
  QMetaObject::invokeMethod(target, "run", Qt::QueuedConnection);
}

void postToMain(QObject* guard, std::function<void()> work) {
  checkGuardThread();
  QPointer<QObject> weak(guard);
  postToMain([weak, work = std::move(work)] {
    if (weak) work();
  });
}

void postToMainAfter(int delayMs, QObject* guard, std::function<void()> work) {
  checkGuardThread();
  QPointer<QObject> weak(guard);
  // The timer is started on the GUI thread, whichever thread posts.
  postToMain([delayMs, weak, work = std::move(work)] {
    QTimer::singleShot(delayMs, QCoreApplication::instance(), [weak, work] {
      if (weak) runGuarded(work);
    });
  });
}

bool onMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace halvio::kit

#include "main_queue.moc"
