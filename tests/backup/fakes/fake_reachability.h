#pragma once

#include <functional>
#include <mutex>

#include "platform/reachability.h"

namespace halvio::test {

// A reachability the test switches itself: set() reports a change of kind to
// the handler on the calling thread, as the platform's watcher thread would.
class FakeReachability : public Reachability {
 public:
  explicit FakeReachability(NetworkKind kind = NetworkWiFi) : m_kind(kind) {}

  NetworkKind current() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kind;
  }
  void watch(std::function<void(NetworkKind)> changed) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed = std::move(changed);
  }
  void set(NetworkKind kind) {
    std::function<void(NetworkKind)> changed;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (kind == m_kind) return;
      m_kind = kind;
      changed = m_changed;
    }
    if (changed) changed(kind);
  }

 private:
  std::mutex m_mutex;
  NetworkKind m_kind;
  std::function<void(NetworkKind)> m_changed;
};

}  // namespace halvio::test
