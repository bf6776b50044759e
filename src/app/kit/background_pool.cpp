#include "app/kit/background_pool.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <exception>

#include "platform/log.h"

namespace halvio::kit {

QThreadPool& backgroundPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives until exit: work may still run then
    p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    return p;
  }();
  return *pool;
}

void runInBackground(std::function<void()> work) {
  if (!work) return;
  backgroundPool().start([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      HALVIO_LOG("background work ended with an error: " << e.what());
    } catch (...) {
      HALVIO_LOG("background work ended with an unknown error");
    }
  });
}

}  // namespace halvio::kit
