// The pool of stack buffers for frames from peers: buffers freed on any
// thread come back to the thread that takes them, and the pool stays
// bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "p2p/adapter/frame_pool.h"
#include "p2p/adapter/p2p_adapter.h"

namespace {

std::vector<p2p_adapter_frame*> take(std::size_t count, std::size_t length) {
  std::vector<p2p_adapter_frame*> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(p2p_adapter_frame_new(length));
    EXPECT_NE(nullptr, frames.back());
    std::fill_n(p2p_adapter_frame_bytes(frames.back()), length, static_cast<std::uint8_t>(i));
  }
  return frames;
}

void freeOnAnotherThread(const std::vector<p2p_adapter_frame*>& frames) {
  std::thread other([&] {
    for (p2p_adapter_frame* frame : frames) p2p_adapter_frame_free(frame);
  });
  other.join();
}

TEST(FramePool, BuffersFreedOnAnotherThreadAreTakenAgain) {
  freeOnAnotherThread(take(300, 1414));  // the pool has at least 300 slots now
  const std::size_t slots = frame_pool_slots();
  for (int round = 0; round < 3; ++round) {
    std::vector<p2p_adapter_frame*> frames = take(300, round == 1 ? 60 : 1414);
    // Each buffer is its own, whole and writable.
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(static_cast<std::uint8_t>(i), p2p_adapter_frame_bytes(frames[i])[0]);
    p2p_adapter_frame_trim(frames.front(), 20);
    freeOnAnotherThread(frames);
    EXPECT_EQ(slots, frame_pool_slots()) << "round " << round;
  }
}

TEST(FramePool, LongFramesAndAnExhaustedPoolGetOrdinaryBuffers) {
  std::vector<p2p_adapter_frame*> longOnes = take(4, kFramePoolSlotBytes + 1);
  std::vector<p2p_adapter_frame*> all = take(kFramePoolSlots + 16, 1400);  // every slot, and more
  EXPECT_EQ(kFramePoolSlots, frame_pool_slots());
  for (p2p_adapter_frame* frame : all) EXPECT_EQ(1400u, p2p_adapter_frame_length(frame));
  for (p2p_adapter_frame* frame : all) p2p_adapter_frame_free(frame);
  for (p2p_adapter_frame* frame : longOnes) p2p_adapter_frame_free(frame);
  EXPECT_EQ(kFramePoolSlots, frame_pool_slots());
}

}  // namespace
