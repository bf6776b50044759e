#include "app/kit/background_pool.h"

#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "app/kit/happens_before.h"
#include "platform/log.h"

namespace halvio::kit {
namespace {

void runLogged(const std::function<void()>& work, const char* where) {
  try {
    work();
  } catch (const std::exception& e) {
    HALVIO_LOG(where << " ended with an error: " << halvio::quotedForLog(e.what()));
  } catch (...) {
    HALVIO_LOG(where << " ended with an unknown error");
  }
}

// The worker threads: each is joined once it has ended (by the next start,
// or by finishBackgroundWork), never detached.
struct Workers {
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by mutex
  };
  std::mutex mutex;  // guards threads, live and every Entry::ended
  std::condition_variable changed;
  std::list<Entry> threads;
  int live = 0;
};

Workers& workers() {
  static Workers* w = new Workers;  // lives until exit: threads may outlive main
  return *w;
}

std::atomic<bool> g_stop{false};

// Announced by each piece of pool work as it ends, taken over by whoever
// waited for the pool; and announced by whoever posts work, taken over by it
// as it starts.
char& poolDone() {
  static char token = 0;
  return token;
}
char& poolStart() {
  static char token = 0;
  return token;
}

// Joins the threads that have ended; the caller holds w.mutex, which the
// ended threads no longer need.
void reapEnded(Workers& w) {
  for (auto it = w.threads.begin(); it != w.threads.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = w.threads.erase(it);
  }
}

}  // namespace

QThreadPool& backgroundPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives until exit: work may still run then
    p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    return p;
  }();
  return *pool;
}

namespace {

// One piece of pool work. Its run() takes over what the posting thread did
// before it touches anything of the work (the sanitizer sees no lock inside
// Qt's pool).
class PoolWork : public QRunnable {
 public:
  explicit PoolWork(std::function<void()> work) : m_work(std::move(work)) { setAutoDelete(true); }
  void run() override {
    HALVIO_TAKE_OVER(&poolStart());
    runLogged(m_work, "background work");
    // What the work did happens before the end's wait returns.
    HALVIO_HAND_OVER(&poolDone());
  }

 private:
  std::function<void()> m_work;
};

}  // namespace

void runInBackground(std::function<void()> work) {
  if (!work) return;
  auto* job = new PoolWork(std::move(work));
  HALVIO_HAND_OVER(&poolStart());
  backgroundPool().start(job);
}

void startWorkerThread(std::function<void()> work) {
  if (!work) return;
  Workers& w = workers();
  std::lock_guard<std::mutex> lock(w.mutex);
  reapEnded(w);
  w.threads.emplace_back();
  Workers::Entry* entry = &w.threads.back();  // list entries never move
  ++w.live;
  entry->thread = std::thread([&w, entry, work = std::move(work)] {
    runLogged(work, "worker thread");
    std::lock_guard<std::mutex> done(w.mutex);
    entry->ended = true;
    --w.live;
    w.changed.notify_all();
  });
}

int runningWorkerThreads() {
  Workers& w = workers();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.live;
}

bool backgroundStopRequested() { return g_stop.load(); }

void requestBackgroundStop() { g_stop = true; }

bool stopWorkerThreads(std::chrono::steady_clock::time_point deadline) {
  g_stop = true;
  Workers& w = workers();
  std::unique_lock<std::mutex> lock(w.mutex);
  const bool ended = w.changed.wait_until(lock, deadline, [&] { return w.live == 0; });
  if (ended) reapEnded(w);
  return ended;
}

bool finishBackgroundWork(std::chrono::milliseconds limit) {
  g_stop = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  bool ended = backgroundPool().waitForDone(static_cast<int>(std::min<long long>(left(), 1 << 30)));
  HALVIO_TAKE_OVER(&poolDone());
  Workers& w = workers();
  std::unique_lock<std::mutex> lock(w.mutex);
  ended = w.changed.wait_until(lock, deadline, [&] { return w.live == 0; }) && ended;
  if (!ended) {
    HALVIO_LOG("background work still runs at the end (" << w.live << " worker threads)");
    return false;
  }
  reapEnded(w);
  g_stop = false;
  return true;
}

}  // namespace halvio::kit
