#include "app/kit/main_queue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <exception>
#include <memory>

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

void postToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !work) return;
  // A queued call to the application object: posted events of one priority
  // are delivered in the order they were posted.
  // The work runs only after it has taken over what the posting thread did
  // (the sanitizer sees no lock inside Qt's event queue).
  HALVIO_HAND_OVER(&g_handOver);
  QMetaObject::invokeMethod(
      app,
      [work = std::move(work)] {
        HALVIO_TAKE_OVER(&g_handOver);
        runGuarded(work);
      },
      Qt::QueuedConnection);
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
