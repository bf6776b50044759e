#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvio::test {

// A flag set on one thread (a worker, a peer's callback) and waited for on
// another with a limit.
class WaitedFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_set; });
  }
  bool isSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;
};

}  // namespace halvio::test
