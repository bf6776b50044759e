/*
 * Checks how work gets onto the GUI thread and off it. Posted closures wait in a queue until the
 * event loop runs, so the tests post first and then turn the loop with processUntil or processFor
 * before they look at the results. Work can be tied to a guard object or delayed. The last test
 * covers the background pool, whose jobs run on other threads and report through atomics.
 */
#include "app/kit/main_queue.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <thread>
#include <vector>

#include "app/kit/background_pool.h"
#include "kit/qt_test_app.h"

namespace {

using halvio::test::processUntil;

class MainQueue : public ::testing::Test {
 protected:
  void SetUp() override { halvio::test::qtApp(); }
};

TEST_F(MainQueue, RunsPostsFromOtherThreadsOnTheGuiThreadInOrder) {
  std::vector<int> order;
  std::atomic<int> wrongThread{0};
  // Only wrongThread is atomic: order is meant to be touched on the GUI thread alone.
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      halvio::kit::postToMain([&order, &wrongThread, i] {
        if (!halvio::kit::onMainThread()) ++wrongThread;
        order.push_back(i);
      });
  });
  // After the join all 100 posts are queued and none has run, as the loop has not turned yet.
  worker.join();
  ASSERT_TRUE(processUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(wrongThread, 0);
}

TEST_F(MainQueue, PostingFromTheGuiThreadRunsLaterNotInside) {
  bool ran = false;
  halvio::kit::postToMain([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(processUntil([&] { return ran; }));
}

TEST_F(MainQueue, GuardedWorkIsDroppedOnceItsObjectIsGone) {
  auto* guard = new QObject;
  bool ran = false, laterRan = false;
  halvio::kit::postToMain(guard, [&] { ran = true; });
  halvio::kit::postToMainAfter(30, guard, [&] { laterRan = true; });
  delete guard;
  // Outlasts the 30 ms delay, so the delayed post had its chance to run.
  halvio::test::processFor(100);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(laterRan);
}

TEST_F(MainQueue, DelayedWorkWaitsItsTimeAndWorkThatThrowsDoesNotStopTheQueue) {
  QObject guard;
  QElapsedTimer clock;
  clock.start();
  qint64 at = -1;
  halvio::kit::postToMain([] { throw std::runtime_error("fails"); });
  halvio::kit::postToMainAfter(80, &guard, [&] { at = clock.elapsed(); });
  ASSERT_TRUE(processUntil([&] { return at >= 0; }));
  // Leaves 5 ms of slack below the 80 asked for, as a timer may fire slightly early.
  EXPECT_GE(at, 75);
}

TEST(BackgroundPool, IsBoundedAndRunsOffTheGuiThread) {
  halvio::test::qtApp();
  EXPECT_GE(halvio::kit::backgroundPool().maxThreadCount(), 2);
  // With one core the ideal count is 1 and the bound is still 2, matching the minimum above.
  EXPECT_LE(halvio::kit::backgroundPool().maxThreadCount(), std::max(2, QThread::idealThreadCount()));
  std::atomic<int> done{0}, onMain{0}, running{0}, most{0};
  for (int i = 0; i < 12; ++i)
    halvio::kit::runInBackground([&] {
      const int now = ++running;
      int seen = most.load();
      // Keeps the highest count seen. A failed exchange reloads seen: with now 3 and another job
      // having stored 4, the loop ends and 4 stays.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (halvio::kit::onMainThread()) ++onMain;
      QThread::msleep(10);
      --running;
      // Several jobs may find done at 0 and throw; each counts itself first, so the total is still
      // 12.
      if (done == 0) {
        ++done;
        throw std::runtime_error("a failing job does not take the pool down");
      }
      ++done;
    });
  EXPECT_TRUE(halvio::kit::backgroundPool().waitForDone(5000));
  EXPECT_EQ(done, 12);
  EXPECT_EQ(onMain, 0);
  EXPECT_LE(most, halvio::kit::backgroundPool().maxThreadCount());
}

}  // namespace
