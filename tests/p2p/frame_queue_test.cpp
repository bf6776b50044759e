// The bounded queue between the adapter's threads: a batch goes in whole
// while there is room, the rest is refused for the caller to drop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "p2p/adapter/frame_queue.h"

namespace {

std::vector<int> drained(FrameQueue<int>& queue) {
  std::vector<int> out;
  queue.drainWait(out, std::chrono::milliseconds(0));
  return out;
}

TEST(FrameQueue, ABatchGoesInInOrderAsFarAsThereIsRoom) {
  struct Case {
    const char* name;
    std::vector<int> queued;  // already in the queue (capacity 4)
    std::vector<int> batch;
    std::size_t from;
    std::size_t taken;
    std::vector<int> after;
  };
  const std::vector<Case> cases = {
      {"room for all", {}, {1, 2, 3}, 0, 3, {1, 2, 3}},
      {"behind what waits", {9}, {1, 2}, 0, 2, {9, 1, 2}},
      {"the front part that fits", {9, 8}, {1, 2, 3}, 0, 2, {9, 8, 1, 2}},
      {"a full queue takes nothing", {9, 8, 7, 6}, {1}, 0, 0, {9, 8, 7, 6}},
      {"from an offset", {}, {1, 2, 3}, 1, 2, {2, 3}},
      {"an offset past the end", {}, {1, 2}, 5, 0, {}},
      {"an empty batch", {9}, {}, 0, 0, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue<int> queue(4);
    for (int v : c.queued) ASSERT_TRUE(queue.tryPush(v));
    EXPECT_EQ(c.taken, queue.tryPushAll(c.batch, c.from));
    EXPECT_EQ(c.after, drained(queue));
  }
}

TEST(FrameQueue, ABatchWakesAWaitingConsumer) {
  FrameQueue<int> queue(16);
  std::vector<int> got;
  std::thread consumer([&] {
    while (got.size() < 3) queue.drainWait(got, std::chrono::milliseconds(50));
  });
  EXPECT_EQ(3u, queue.tryPushAll({4, 5, 6}));
  consumer.join();
  EXPECT_EQ((std::vector<int>{4, 5, 6}), got);
}

}  // namespace
