#include "app/kit/main_queue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <exception>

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

}  // namespace

void postToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !work) return;
  // A queued call to the application object: posted events of one priority
  // are delivered in the order they were posted.
  QMetaObject::invokeMethod(app, [work = std::move(work)] { runGuarded(work); }, Qt::QueuedConnection);
}

void postToMain(QObject* guard, std::function<void()> work) {
  QPointer<QObject> weak(guard);
  postToMain([weak, work = std::move(work)] {
    if (weak) work();
  });
}

void postToMainAfter(int delayMs, QObject* guard, std::function<void()> work) {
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
