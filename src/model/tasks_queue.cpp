#include "model/tasks_queue.h"

#include <boost/thread/locks.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/log.h"

namespace {
using Lock = boost::lock_guard<boost::recursive_mutex>;

// The workers running in the process, for the program's end.
struct Workers {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;  // guarded by mutex
};

Workers& workers() {
  static Workers* w = new Workers;  // lives until exit: workers may outlive main
  return *w;
}

void workerStarts() {
  Workers& w = workers();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.running;
}

void workerEnds() {
  Workers& w = workers();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    --w.running;
  }
  w.ended.notify_all();
}

// Counts a worker out once everything its thread function held has gone.
struct WorkerEnd {
  ~WorkerEnd() { workerEnds(); }
};

}  // namespace

boost::shared_ptr<TasksQueue> TasksQueue::create() { return boost::shared_ptr<TasksQueue>(new TasksQueue()); }

TasksQueue::~TasksQueue() {
  clear();
  // A registered worker keeps its queue alive, so the destructor normally finds
  // none; the join stays as a guard and must never throw out of here.
  if (!m_worker.joinable()) return;
  try {
    boost::this_thread::disable_interruption noInterrupt;
    m_worker.join();
  } catch (const std::exception& e) {
    HALVIO_LOG("Task queue: cannot wait for its worker: " << halvio::quotedForLog(e.what()));
    m_worker.detach();
  }
}

void TasksQueue::addTask(std::function<void()> fn, const std::string& name, int flags) {
  // Dropped tasks are destroyed after the lock is released: their function
  // objects may own objects whose destructors use this or another queue.
  std::deque<Task> dropped;
  Lock lock(m_mutex);
  if (flags & ClearQueue) dropped.swap(m_queue);
  if (flags & ReplaceSameName) {
    std::deque<Task> kept;
    for (Task& t : m_queue) (t.name == name ? dropped : kept).push_back(std::move(t));
    m_queue.swap(kept);
  }
  Task task{std::move(fn), name};
  if (flags & PushFront) {
    m_queue.push_front(std::move(task));
  } else {
    m_queue.push_back(std::move(task));
  }
  if (!m_worker.joinable()) {
    // The new worker waits on m_mutex until this call has registered it. The
    // shared pointer is moved into run(), so the thread's stored function holds
    // no owner and the queue may end as soon as run() returns.
    boost::shared_ptr<TasksQueue> self = shared_from_this();
    workerStarts();
    try {
      m_worker = boost::thread([self = std::move(self)]() mutable {
        WorkerEnd counted;  // after run() has released the queue
        run(std::move(self));
      });
    } catch (...) {
      workerEnds();
      throw;
    }
  }
}

int TasksQueue::runningWorkers() {
  Workers& w = workers();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.running;
}

bool TasksQueue::waitForWorkers(std::chrono::milliseconds limit) {
  Workers& w = workers();
  std::unique_lock<std::mutex> lock(w.mutex);
  return w.ended.wait_for(lock, limit, [&w] { return w.running == 0; });
}

std::optional<TasksQueue::Task> TasksQueue::findTask(const std::string& name) const {
  Lock lock(m_mutex);
  for (const Task& task : m_queue) {
    if (task.name == name) return task;
  }
  return std::nullopt;
}

void TasksQueue::clear() {
  std::deque<Task> dropped;  // destroyed after the lock is released
  Lock lock(m_mutex);
  dropped.swap(m_queue);
}

void TasksQueue::run(boost::shared_ptr<TasksQueue> self) {
  for (;;) {
    Task task;
    {
      Lock lock(self->m_mutex);
      if (self->m_queue.empty()) {
        // Unregister under the same lock addTask checks, so a task added now
        // either found this worker registered or will start a new one.
        self->m_worker.detach();
        return;  // the lock goes before self: the queue may end here, unlocked
      }
      task = std::move(self->m_queue.front());
      self->m_queue.pop_front();
    }
    runTask(task);
    // task (and whatever its function object holds) is destroyed here, with no
    // lock of the queue held.
  }
}

void TasksQueue::runTask(Task& task) noexcept {
  try {
    if (!task.fn) {
      HALVIO_LOG("Task queue: skipped empty task \"" << halvio::quotedForLog(task.name) << "\"");
      return;
    }
    task.fn();
  } catch (const std::exception& e) {
    HALVIO_LOG("Task queue: task \"" << halvio::quotedForLog(task.name)
                                     << "\" failed: " << halvio::quotedForLog(halvio::redact(e.what())));
  } catch (...) {
    HALVIO_LOG("Task queue: task \"" << halvio::quotedForLog(task.name)
                                     << "\" failed with a non-standard exception");
  }
}
