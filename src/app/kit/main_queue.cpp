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

// One piece of work on its way to the GUI thread. Made (and filled) by the
// posting thread before it hands the work over; Qt's event queue carries it
// and deletes it after delivery.
class WorkEvent : public QEvent {
 public:
  explicit WorkEvent(std::function<void()> work) : QEvent(type()), m_work(std::move(work)) {}
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  const std::function<void()>& work() const { return m_work; }

 private:
  std::function<void()> m_work;
};

// Receives the work on the GUI thread: posted events of one priority to one
// receiver are delivered in the order they were posted.
class WorkReceiver : public QObject {
 public:
  bool event(QEvent* e) override {
    // The work was handed over through Qt's queue, whose lock the sanitizer
    // cannot see: taken over before the event is read.
    HALVIO_TAKE_OVER(&g_handOver);
    if (e->type() != WorkEvent::type()) return QObject::event(e);
    runGuarded(static_cast<WorkEvent*>(e)->work());
    return true;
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

}  // namespace

void postToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !work) return;
  auto* event = new WorkEvent(std::move(work));
  HALVIO_HAND_OVER(&g_handOver);
  QCoreApplication::postEvent(receiver(app), event);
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
