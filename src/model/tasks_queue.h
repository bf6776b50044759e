#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

// A serial queue of named tasks run one after the other, in queue order, on one
// worker thread of the queue's own. The worker is started when a task arrives and
// none is registered, and it ends by itself when it finds the queue empty, so an
// idle queue holds no thread.
//
// Threads: addTask, findTask and clear may be called from any thread, also from a
// task running on the same queue (a task added from inside a task runs on the
// same worker after it). m_mutex guards m_queue and m_worker; no lock of the
// queue is held while a task runs, so tasks may block without blocking callers,
// nor while a task is destroyed, whether it ran or was dropped.
//
// Failures: tasks are expected to catch and report their own failures. Anything a
// task still throws (any type) is caught by the worker, logged with the task's
// name, and the next task runs; nothing escapes the worker thread.
//
// Lifetime: queues are made only by create() and owned by boost::shared_ptr. The
// registered worker holds a shared pointer to its queue until it has unregistered
// itself, so dropping the last outside owner while work is queued lets the worker
// finish the queue; owners that want waiting work dropped call clear() first.
class TasksQueue : public boost::enable_shared_from_this<TasksQueue> {
 public:
  // Bits of the flags argument of addTask; any combination, other bits ignored.
  enum Flags {
    PushFront = 1,        // the new task goes to the front instead of the back
    ClearQueue = 2,       // every waiting task is dropped first
    ReplaceSameName = 4,  // every waiting task with the same name is dropped first
  };

  struct Task {
    std::function<void()> fn;
    std::string name;  // the kind of work; several waiting tasks may share it
  };

  // A new, empty queue with no worker.
  static boost::shared_ptr<TasksQueue> create();

  // Drops the waiting tasks and waits for a registered worker, if any.
  ~TasksQueue();

  TasksQueue(const TasksQueue&) = delete;
  TasksQueue& operator=(const TasksQueue&) = delete;

  // Queues fn under name as the flags say and returns at once; starts the worker
  // when none is registered. The flags only ever touch waiting tasks, never the
  // one that is running. Throws boost::bad_weak_ptr when no shared pointer owns
  // the queue and boost::thread_resource_error when no thread can be started; the
  // task is queued in both cases.
  void addTask(std::function<void()> fn, const std::string& name, int flags = 0);

  // A copy of the first waiting task with that name; the running task is not
  // waiting and is never found.
  std::optional<Task> findTask(const std::string& name) const;

  // Drops every waiting task; the running task goes on.
  void clear();

  // The workers of every queue of the process that run now: a worker counts
  // from its start until it has released its queue and its last task.
  static int runningWorkers();
  // Waits until no worker of any queue runs, limit at most; true when none
  // runs. For the end of a program, once the owners of the queues have gone
  // (the Model and its devices): a task still running then would run on
  // under the static destructors.
  static bool waitForWorkers(std::chrono::milliseconds limit);

 private:
  TasksQueue() = default;

  // The worker's loop; self keeps the queue alive while the worker is registered.
  static void run(boost::shared_ptr<TasksQueue> self);
  static void runTask(Task& task) noexcept;

  mutable boost::recursive_mutex m_mutex;
  std::deque<Task> m_queue;  // waiting tasks, front first
  boost::thread m_worker;    // the registered worker; not joinable when none
};
