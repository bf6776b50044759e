#pragma once

#include <cstddef>

struct pbuf;

// Stack buffers for frames from peers, kept for reuse. A frame's buffer is
// taken on the thread that received it (a route's thread) and freed on
// another (the reader of the socket it ends in, or the driver thread when
// the stack drops it): taking and giving back cost no lock and no malloc
// once the pool has warmed up, where the heap took a lock of the taking
// thread's arena on every free from elsewhere.
//
// frame_pool_take gives a buffer of one part with length bytes of writable
// payload (pbuf_free gives it back); frames longer than a slot, and any
// frame once kFramePoolSlots slots are out, get an ordinary stack buffer
// instead. Null when no buffer can be had. Any thread.
constexpr std::size_t kFramePoolSlotBytes = 1536;  // an Ethernet frame of the tunnel's MTU, and room
constexpr std::size_t kFramePoolSlots = 8192;      // about 13 MiB at most, kept for the process's life
pbuf* frame_pool_take(std::size_t length);

// Slots made so far (for tests).
std::size_t frame_pool_slots();
