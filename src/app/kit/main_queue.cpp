#include "app/kit/main_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "app/kit/happens_before.h"
#include "platform/log.h"

namespace halvio::kit {
namespace {

void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    HALVIO_LOG("main queue: work ended with an error: " << e.what());
  } catch (...) {
    HALVIO_LOG("main queue: work ended with an unknown error");
  }
}

std::atomic<int> g_offMainGuards{0};
char g_handOver = 0;  // the main queue's hand-over, for the sanitizer

// A weak link to guard may only be made on the GUI thread: elsewhere the
// object may be being destroyed meanwhile.
void checkGuardThread() {
  if (onMainThread() || !QCoreApplication::instance()) return;
  if (g_offMainGuards++ == 0) HALVIO_LOG("main queue: a weak link made off the GUI thread (use one made on it)");
}

}  // namespace

int guardsMadeOffMainThread() { return g_offMainGuards.load(); }

namespace {

// Receives the work on the GUI thread: queued calls of one receiver run in
// the order they were posted. The work travels as a plain number through
// Qt's queue (Qt copies it inside its own library), so no event field that
// application-wide event filters read was written by the posting thread.
class WorkReceiver : public QObject {
  Q_OBJECT
 public slots:
  void run(qulonglong work) {
    // Handed over through Qt's queue, whose lock the sanitizer cannot see.
    HALVIO_TAKE_OVER(&g_handOver);
    std::unique_ptr<std::function<void()>> owned(reinterpret_cast<std::function<void()>*>(static_cast<quintptr>(work)));
    runGuarded(*owned);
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
  auto* holder = new std::function<void()>(std::move(work));
  HALVIO_HAND_OVER(&g_handOver);
  QMetaObject::invokeMethod(target, "run", Qt::QueuedConnection,
                            Q_ARG(qulonglong, static_cast<qulonglong>(reinterpret_cast<quintptr>(holder))));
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
