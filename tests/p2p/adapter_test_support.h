#pragma once
// Frames to and from the user-space stack, for the adapter and router tests:
// a frame handed in whole, and frames taken from the adapter until one
// matches or time runs out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "frames.h"
#include "p2p/adapter/p2p_adapter.h"

namespace halvio::test {

// Hands frame to the stack as a frame from a peer; true when it was taken whole.
inline bool writeStackFrame(p2p_adapter* adapter, const Frame& frame) {
  std::size_t written = 0;
  return p2p_adapter_write(adapter, frame.data(), frame.size(), &written) == 1 && written == frame.size();
}

// Reads frames from the adapter for at most limit; true (and *out) for the
// first frame that matches. Frames that do not match are discarded.
inline bool awaitStackFrame(p2p_adapter* adapter, const std::function<bool(const Frame&)>& match,
                            std::chrono::milliseconds limit, Frame* out = nullptr) {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, limit, [&] { return done; });
    stop = true;
    p2p_adapter_wake_readers(adapter);
  });
  bool found = false;
  std::uint8_t buffer[2048];
  for (;;) {
    std::size_t length = 0;
    if (p2p_adapter_read_until(adapter, buffer, sizeof buffer, &length, &stop) != 1) break;
    Frame frame(buffer, buffer + length);
    if (match(frame)) {
      if (out) *out = frame;
      found = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  timer.join();
  return found;
}

// An ARP frame (operation op) from sender to target, as the stack writes it.
inline bool isArp(const Frame& f, std::uint16_t op, std::uint32_t sender, std::uint32_t target) {
  if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x06) return false;
  if ((f[20] << 8 | f[21]) != op) return false;
  std::uint32_t s, t;
  std::memcpy(&s, &f[28], 4);
  std::memcpy(&t, &f[38], 4);
  return s == sender && t == target;
}

}  // namespace halvio::test
