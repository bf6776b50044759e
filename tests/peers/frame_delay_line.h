#pragma once

// A one-way delay for frames: every frame pushed is handed to the sink a
// fixed time after it was pushed, in order, on the line's own thread. Two
// lines, one per direction, make a wire with that much latency (round trip:
// twice the delay) where the private network namespace has no netem. The
// benchmarks put one into each direction of the tap route and of the far-end
// node's TAP bridge.
//
// Frames go out in passes: each pass takes every frame due within
// kFrameDelaySlack of now, so a stream of frames costs a wake-up per slack
// rather than one per frame (the delay holds to within that much).
//
// Nothing is dropped and nothing limits how much waits: a wire of 10 ms at
// 100 MiB/s holds about 1 MiB, and the senders in front of it are TCP stacks
// whose windows bound what is in flight. The destructor stops the thread and
// drops what has not come due. push may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvio::test {

inline constexpr std::chrono::microseconds kFrameDelaySlack{200};

class FrameDelayLine {
 public:
  using Sink = std::function<void(const std::uint8_t* frame, std::size_t length)>;

  FrameDelayLine(std::chrono::microseconds delay, Sink sink) : delay_(delay), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FrameDelayLine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  FrameDelayLine(const FrameDelayLine&) = delete;
  FrameDelayLine& operator=(const FrameDelayLine&) = delete;

  void push(const std::uint8_t* frame, std::size_t length) {
    Entry entry{Clock::now() + delay_, std::vector<std::uint8_t>(frame, frame + length)};
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasEmpty = queue_.empty();
      queue_.push_back(std::move(entry));
    }
    if (wasEmpty) changed_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point due;
    std::vector<std::uint8_t> frame;
  };

  void run() {
    std::vector<Entry> due;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const Clock::time_point when = queue_.front().due - kFrameDelaySlack;
      if (changed_.wait_until(lock, when, [&] { return stopping_; })) return;
      // Everything that is due by the end of the slack goes out in one pass,
      // outside the lock.
      const Clock::time_point until = Clock::now() + kFrameDelaySlack;
      while (!queue_.empty() && queue_.front().due <= until) {
        due.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      for (const Entry& e : due) sink_(e.frame.data(), e.frame.size());
      due.clear();
      lock.lock();
    }
  }

  const std::chrono::microseconds delay_;
  const Sink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvio::test
