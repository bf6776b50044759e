#include "model/tasks_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards every wait of these tests against a hang; never a timing assumption.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Counts down to zero once; waiters block until then.
class Latch {
 public:
  explicit Latch(int count) : m_count(count) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count > 0 && --m_count == 0) m_cv.notify_all();
  }
  bool isDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count == 0;
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kHangGuard, [this] { return m_count == 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count;
};

// Per worker thread: how many tasks this thread has run, and a latch counted
// down when the thread ends (thread-local objects are destroyed at thread exit).
thread_local int tl_tasksOnThisThread = 0;
struct ExitNotifier {
  Latch* latch = nullptr;
  ~ExitNotifier() {
    if (latch) latch->countDown();
  }
};
thread_local ExitNotifier tl_exit;

// The order in which tasks ran, with the thread and its task count for each.
class Journal {
 public:
  struct Entry {
    std::string what;
    std::thread::id thread;
    int nthOnThread;
  };
  void note(const std::string& what) {
    ++tl_tasksOnThisThread;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back({what, std::this_thread::get_id(), tl_tasksOnThisThread});
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_entries) out.push_back(e.what);
    return out;
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }

 private:
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// A queue whose worker is held inside a first task until release(), so that
// tests can change the waiting tasks while the worker is known to be busy.
class BusyQueue : public ::testing::Test {
 protected:
  // Starts the blocking task under the given name and returns once it runs.
  void occupyWorker(const std::string& name = "Blocker") {
    queue->addTask(
        [this, name] {
          tl_exit.latch = &workerEnded;
          journal.note(name + " started");
          running.countDown();
          released.wait();
          journal.note(name + " done");
        },
        name);
    ASSERT_TRUE(running.wait());
  }
  void release() { released.countDown(); }
  // A test that stopped early must not leave the worker waiting on this fixture.
  ~BusyQueue() override {
    release();
    if (running.isDone()) workerEnded.wait();
  }
  // Releases the worker and waits until it has run everything and ended.
  std::vector<std::string> drain() {
    release();
    EXPECT_TRUE(workerEnded.wait()) << "worker did not end";
    return journal.names();
  }
  std::function<void()> noting(const std::string& what) {
    return [this, what] { journal.note(what); };
  }

  boost::shared_ptr<TasksQueue> queue = TasksQueue::create();
  Journal journal;
  Latch running{1};
  Latch released{1};
  Latch workerEnded{1};
};

using Names = std::vector<std::string>;

TEST(TasksQueue, RunsTasksInOrderOnOneWorkerThatEndsWhenTheQueueIsEmpty) {
  auto queue = TasksQueue::create();
  Journal journal;
  Latch firstWorkerEnded(1);
  Latch allAdded(1);  // keeps the first task running until all three are queued
  queue->addTask(
      [&] {
        journal.note("1");
        allAdded.wait();
      },
      "T");
  queue->addTask([&] { journal.note("2"); }, "T");
  queue->addTask(
      [&] {
        journal.note("3");
        tl_exit.latch = &firstWorkerEnded;
      },
      "T");
  allAdded.countDown();
  ASSERT_TRUE(firstWorkerEnded.wait()) << "the worker did not end after the last task";

  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].what, std::to_string(i + 1));
    EXPECT_EQ(entries[i].thread, entries[0].thread);
    EXPECT_EQ(entries[i].nthOnThread, i + 1);
  }
  EXPECT_NE(entries[0].thread, std::this_thread::get_id());

  // After the worker has ended, a new task starts a new worker.
  Latch secondWorkerEnded(1);
  queue->addTask(
      [&] {
        journal.note("4");
        tl_exit.latch = &secondWorkerEnded;
      },
      "T");
  ASSERT_TRUE(secondWorkerEnded.wait());
  entries = journal.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].nthOnThread, 1) << "ran on a thread that had run tasks before";
}

TEST(TasksQueue, AddTaskNeverRunsTheTaskOnTheCallingThread) {
  auto queue = TasksQueue::create();
  Latch ran(1);
  std::thread::id ranOn;
  queue->addTask(
      [&] {
        ranOn = std::this_thread::get_id();
        ran.countDown();
      },
      "T");
  ASSERT_TRUE(ran.wait());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_F(BusyQueue, PushFrontGoesBeforeWaitingTasksButAfterTheRunningOne) {
  occupyWorker();
  queue->addTask(noting("A"), "A");
  queue->addTask(noting("B"), "B");
  queue->addTask(noting("F"), "F", TasksQueue::PushFront);
  EXPECT_EQ(drain(), (Names{"Blocker started", "Blocker done", "F", "A", "B"}));
}

TEST_F(BusyQueue, ClearQueueDropsWaitingTasksAndTheRunningOneCompletes) {
  occupyWorker();
  queue->addTask(noting("A"), "A");
  queue->addTask(noting("B"), "B");
  queue->addTask(noting("C"), "C", TasksQueue::ClearQueue);
  EXPECT_EQ(drain(), (Names{"Blocker started", "Blocker done", "C"}));
}

TEST_F(BusyQueue, ReplaceSameNameDropsOnlyWaitingTasksOfThatName) {
  // The running task has the same name and is left alone.
  occupyWorker("Query DB");
  queue->addTask(noting("Query DB 1"), "Query DB");
  queue->addTask(noting("Other"), "Other");
  queue->addTask(noting("Query DB 2"), "Query DB");
  queue->addTask(noting("Query DB prefix"), "Query D");
  queue->addTask(noting("Query DB 3"), "Query DB", TasksQueue::ReplaceSameName);
  EXPECT_EQ(drain(), (Names{"Query DB started", "Query DB done", "Other", "Query DB prefix", "Query DB 3"}));
}

TEST_F(BusyQueue, FlagsCombine) {
  occupyWorker();
  queue->addTask(noting("A"), "A");
  queue->addTask(noting("X1"), "X");
  queue->addTask(noting("X2"), "X", TasksQueue::PushFront | TasksQueue::ReplaceSameName | 8);
  EXPECT_EQ(drain(), (Names{"Blocker started", "Blocker done", "X2", "A"}));
}

TEST_F(BusyQueue, ClearDropsWaitingTasksOnly) {
  occupyWorker();
  queue->addTask(noting("A"), "A");
  queue->addTask(noting("B"), "B");
  queue->clear();
  EXPECT_EQ(drain(), (Names{"Blocker started", "Blocker done"}));
}

TEST_F(BusyQueue, FindTaskSeesWaitingTasksButNotTheRunningOne) {
  occupyWorker("Request shares");
  EXPECT_FALSE(queue->findTask("Request shares"));
  queue->addTask(noting("other"), "Dispatch event");
  queue->addTask(noting("waiting"), "Request shares");
  auto found = queue->findTask("Request shares");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Request shares");
  found->fn();  // the copy holds the waiting task's function
  EXPECT_EQ(journal.names().back(), "waiting");
  EXPECT_FALSE(queue->findTask("Request share"));
  EXPECT_FALSE(queue->findTask(""));
  drain();
}

TEST_F(BusyQueue, ThrowingAndEmptyTasksDoNotStopTheWorker) {
  occupyWorker();
  queue->addTask([] { throw std::runtime_error("boom"); }, "runtime error");
  queue->addTask(noting("after runtime error"), "T");
  queue->addTask([] { throw 42; }, "int");
  queue->addTask(noting("after int"), "T");
  queue->addTask(std::function<void()>(), "empty");
  queue->addTask(noting("after empty"), "T");
  EXPECT_EQ(drain(),
            (Names{"Blocker started", "Blocker done", "after runtime error", "after int", "after empty"}));
  // All on the one worker: it went on after each failure.
  auto entries = journal.entries();
  EXPECT_EQ(entries.back().thread, entries.front().thread);
  EXPECT_EQ(entries.back().nthOnThread, 5);
}

TEST(TasksQueue, TaskAddedFromATaskRunsAfterItOnTheSameWorker) {
  auto queue = TasksQueue::create();
  Journal journal;
  Latch ended(1);
  queue->addTask(
      [&] {
        tl_exit.latch = &ended;
        queue->addTask([&] { journal.note("inner"); }, "inner");
        EXPECT_TRUE(queue->findTask("inner"));
        journal.note("outer done");
      },
      "outer");
  ASSERT_TRUE(ended.wait());
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].what, "outer done");
  EXPECT_EQ(entries[1].what, "inner");
  EXPECT_EQ(entries[1].thread, entries[0].thread);
}

TEST_F(BusyQueue, LastOutsideOwnerGoingWhileBusyLeavesTheWorkerToFinish) {
  occupyWorker();
  queue->addTask(noting("A"), "A");
  boost::weak_ptr<TasksQueue> weak = queue;
  queue.reset();
  EXPECT_FALSE(weak.expired()) << "the busy worker keeps its queue";
  EXPECT_EQ(drain(), (Names{"Blocker started", "Blocker done", "A"}));
  // The queue was destroyed on its own worker thread without joining itself.
  EXPECT_TRUE(weak.expired());
}

// Runs a function when the last copy of a task's function object is destroyed.
struct OnDestroy {
  std::function<void()> hook;
  ~OnDestroy() {
    if (hook) hook();
  }
};

TEST(TasksQueue, DroppedTasksAreDestroyedWithNoLockOfTheQueueHeld) {
  // Each dropped task owns something whose destructor waits for the other one
  // and then uses the other queue. Destroying dropped tasks under the queue's
  // lock would deadlock the two clearing threads on each other's lock.
  struct Shared {
    boost::shared_ptr<TasksQueue> q1 = TasksQueue::create(), q2 = TasksQueue::create();
    Latch busy{2}, release{1}, ended{2}, inHook1{1}, inHook2{1}, cleared{2};
  };
  auto s = std::make_shared<Shared>();
  for (auto* q : {&s->q1, &s->q2}) {
    (*q)->addTask(
        [s] {
          tl_exit.latch = &s->ended;
          s->busy.countDown();
          s->release.wait();
        },
        "Blocker");
  }
  ASSERT_TRUE(s->busy.wait());
  auto waiting = [](Latch& mine, Latch& other, boost::shared_ptr<TasksQueue> peer) {
    auto owned = std::make_shared<OnDestroy>();
    owned->hook = [&mine, &other, peer] {
      mine.countDown();
      other.wait();
      peer->findTask("anything");
    };
    return [owned] {};
  };
  s->q1->addTask(waiting(s->inHook1, s->inHook2, s->q2), "waiting");
  s->q2->addTask(waiting(s->inHook2, s->inHook1, s->q1), "waiting");
  std::thread a([s] {
    s->q1->clear();
    s->cleared.countDown();
  });
  std::thread b([s] {
    s->q2->clear();
    s->cleared.countDown();
  });
  bool done = s->cleared.wait();
  if (!done) {  // deadlocked: leave the stuck threads behind and fail
    a.detach();
    b.detach();
    FAIL() << "clearing two queues deadlocked";
  }
  a.join();
  b.join();
  s->release.countDown();
  EXPECT_TRUE(s->ended.wait());
}

TEST(TasksQueue, ConcurrentProducersLoseNoTaskAndKeepEachOnesOrder) {
  auto queue = TasksQueue::create();
  constexpr int kProducers = 4;
  constexpr int kTasks = 300;
  Latch allRan(kProducers * kTasks);
  std::vector<std::vector<int>> seen(kProducers);  // only the worker writes these
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        queue->addTask(
            [&, p, i] {
              if (inside.fetch_add(1) != 0) overlap = true;
              seen[p].push_back(i);
              inside.fetch_sub(1);
              allRan.countDown();
            },
            "P" + std::to_string(p));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(allRan.wait()) << "a task was lost";
  EXPECT_FALSE(overlap) << "two tasks of one queue ran at once";
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST(TasksQueue, TasksAddedWhileTheWorkerLeavesAreNeverLost) {
  // Each round waits for its task, so the worker keeps ending and starting; a
  // second thread adds at the same time to hit the moment it leaves.
  auto queue = TasksQueue::create();
  constexpr int kRounds = 500;
  Latch otherRan(kRounds);
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) queue->addTask([&] { otherRan.countDown(); }, "other");
  });
  for (int i = 0; i < kRounds; ++i) {
    Latch ran(1);
    queue->addTask([&] { ran.countDown(); }, "round");
    ASSERT_TRUE(ran.wait()) << "round " << i << " was lost";
  }
  other.join();
  ASSERT_TRUE(otherRan.wait());
}

// The end of a program waits for the workers of every queue, also of a
// queue whose owner has gone, until each has let go of its last task.
TEST(TasksQueue, TheEndWaitsForEveryQueuesWorkersUntilTheyHaveLetGoOfTheirTasks) {
  ASSERT_TRUE(TasksQueue::waitForWorkers(kHangGuard)) << "a worker of an earlier case still runs";
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  Latch started(2);
  std::atomic<int> released{0};
  // Each task holds an object of its own, counted when it is destroyed.
  auto blocker = [&] {
    auto held = std::make_shared<OnDestroy>();
    held->hook = [&released] { ++released; };
    return [&, held] {
      started.countDown();
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return release; });
    };
  };
  auto kept = TasksQueue::create();
  auto ownerless = TasksQueue::create();
  kept->addTask(blocker(), "block");
  ownerless->addTask(blocker(), "block");
  ownerless.reset();
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(TasksQueue::runningWorkers(), 2);
  EXPECT_FALSE(TasksQueue::waitForWorkers(std::chrono::milliseconds(50))) << "both tasks are held";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(TasksQueue::waitForWorkers(kHangGuard));
  EXPECT_EQ(TasksQueue::runningWorkers(), 0);
  EXPECT_EQ(released.load(), 2) << "each task's function object is gone before its worker counts out";
}

}  // namespace
