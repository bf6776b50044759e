// Stopping the tunnel's stack while its main thread is inside a timer
// handler: the thread must finish the timer walk holding the core lock and
// leave only from the top of its loop. (A stop that lands there used to end
// the walk early without the lock, and the loop went on unlocked: lwIP's
// "Function called without core lock" abort, 1 in some hundred test runs.)
#include <gtest/gtest.h>

extern "C" {
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
}

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "p2p/adapter/lwip_stack.h"

namespace {

using namespace std::chrono_literals;

// A timer handler that holds the stack's thread until the stop has begun.
struct HeldTimer {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool stopSeen = false;

  static void run(void* self) {
    auto* timer = static_cast<HeldTimer*>(self);
    std::unique_lock<std::mutex> lock(timer->mutex);
    timer->entered = true;
    timer->changed.notify_all();
    // The stop clears the stack-up flag before it joins this thread.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (p2p_stack_started() && std::chrono::steady_clock::now() < deadline) timer->changed.wait_for(lock, 1ms);
    timer->stopSeen = !p2p_stack_started();
  }
};

void nothing(void*) {}

// Arms a timer due now and wakes the stack's thread so that it walks its timers.
void armNow(HeldTimer* timer) {
  {
    P2PCoreLock lock;
    sys_timeout(0, &HeldTimer::run, timer);
  }
  ASSERT_EQ(ERR_OK, tcpip_callback(nothing, nullptr));
}

TEST(StackStop, AStopDuringATimerHandlerEndsTheThreadWithTheLockReleasedAndTheStackStartsAgain) {
  p2p_stack_start();
  ASSERT_TRUE(p2p_stack_started());

  HeldTimer held;
  armNow(&held);
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 30s, [&] { return held.entered; }));
  }
  p2p_stack_stop();  // returns once the stack's thread has ended
  EXPECT_TRUE(held.stopSeen);
  EXPECT_FALSE(p2p_stack_started());

  // The lock is free (another thread can take it) and the stack runs its
  // timers again after a new start.
  std::thread([] { P2PCoreLock lock; }).join();
  p2p_stack_start();
  HeldTimer again;
  armNow(&again);
  {
    std::unique_lock<std::mutex> lock(again.mutex);
    ASSERT_TRUE(again.changed.wait_for(lock, 30s, [&] { return again.entered; }));
  }
  p2p_stack_stop();
  EXPECT_TRUE(again.stopSeen);
}

}  // namespace
