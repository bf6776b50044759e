#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

// A bounded first-in first-out queue of frame handles (the stack's buffer
// pointers) between two threads. tryPush never waits: a full queue refuses
// the frame and the caller drops it, so memory stays bounded whatever the
// other side does. Any number of producers and consumers; one lock.
template <class T>
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (nothing queued) when the queue already holds capacity entries.
  bool tryPush(T item) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.size() >= capacity_) return false;
      wasEmpty = items_.empty();
      items_.push_back(item);
    }
    // A consumer waits only while the queue is empty, so only the first entry
    // needs to wake it; the rest find it awake.
    if (wasEmpty) ready_.notify_all();
    return true;
  }

  // Queues items[from, end) in order, as many as there is room for, under one
  // hold of the lock and with at most one wake-up. Returns how many were
  // queued (from the front); the caller drops the rest.
  std::size_t tryPushAll(const std::vector<T>& items, std::size_t from = 0) {
    std::size_t taken = 0;
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasEmpty = items_.empty();
      const std::size_t room = capacity_ - std::min(capacity_, items_.size());
      taken = std::min(room, items.size() - std::min(from, items.size()));
      items_.insert(items_.end(), items.begin() + static_cast<std::ptrdiff_t>(from),
                    items.begin() + static_cast<std::ptrdiff_t>(from + taken));
    }
    if (wasEmpty && taken > 0) ready_.notify_all();
    return taken;
  }

  // Takes the oldest entry, waiting at most timeout. False on time-out.
  bool popWait(T& item, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return false;
    item = items_.front();
    items_.pop_front();
    return true;
  }

  // Moves every queued entry into out (in order), waiting at most timeout for
  // the first. Returns how many were taken.
  std::size_t drainWait(std::vector<T>& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return 0;
    const std::size_t n = items_.size();
    out.insert(out.end(), items_.begin(), items_.end());
    items_.clear();
    return n;
  }

  // Moves every queued entry into out (in order), waiting with no time limit
  // for the first, or until stopped() holds (it is looked at under the
  // queue's lock: whoever makes it true calls wakeWaiters() afterwards).
  // Returns how many were taken; 0 when stopped.
  template <class Stopped>
  std::size_t drainWaitUntil(std::vector<T>& out, Stopped stopped) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || stopped(); });
    const std::size_t n = items_.size();
    out.insert(out.end(), items_.begin(), items_.end());
    items_.clear();
    return n;
  }

  // Wakes every waiter of drainWaitUntil to look at its stop again.
  void wakeWaiters() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    ready_.notify_all();
  }

  // Removes every entry, handing each to release.
  template <class Release>
  void clear(Release release) {
    std::deque<T> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(items_);
    }
    for (T& item : taken) release(item);
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};
