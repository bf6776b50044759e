#pragma once

#include <cstddef>
#include <cstdint>

struct pbuf;

// Stack buffers for frames from peers, reused. Every frame that enters the
// stack used to take a fresh heap buffer on the route's thread and give it
// back on whichever thread read its bytes (the application's, through its
// socket): with the heap's per-thread arenas that grew and shrank the arena
// every few frames (measured: a third of the route thread's time in the
// heap's growth, its page faults and protection changes, at 140,000 frames
// a second). A pooled frame is a custom stack buffer whose free function
// puts it back on a free list.
//
// The pool keeps at most FRAME_POOL_KEPT free buffers (about 3 MiB) in a
// shared list, and each thread that takes or frees buffers a handful (32) of
// its own, which it hands to the shared list when full and when it ends; a
// buffer beyond that goes back to the heap, so a burst (a whole window
// waiting in a socket) leaves no lasting memory. Thread-safe: taken on the
// route threads, freed on any thread. The pool lives as long as the process
// (buffers may still be in the stack when everything else has gone).

// Frames a pooled buffer holds: the interface's MTU and its Ethernet header,
// with room to spare. A longer frame is not pooled.
constexpr std::size_t FRAME_POOL_BUFFER_BYTES = 1536;
constexpr std::size_t FRAME_POOL_KEPT = 2048;

// A stack buffer (one pbuf, not chained) holding a copy of the frame, or null
// when the frame is longer than FRAME_POOL_BUFFER_BYTES or no memory can be
// had. The stack frees it with pbuf_free as any other.
pbuf* frame_pool_copy(const void* frame, std::size_t length);

// For tests: free buffers in the shared list now (not counting the threads'
// handfuls), and buffers taken from the heap so far.
std::size_t frame_pool_kept();
std::uint64_t frame_pool_allocated();
