#pragma once

#include "platform/reachability.h"

namespace halvio::app {

// A network that never changes: for runs inside the test bed's private
// namespace, which has only loopback and so no default route, where the
// live reachability would report no network at all.
class FixedReachability : public halvio::Reachability {
 public:
  explicit FixedReachability(halvio::NetworkKind kind) : m_kind(kind) {}
  halvio::NetworkKind current() override { return m_kind; }
  void watch(std::function<void(halvio::NetworkKind)>) override {}

 private:
  halvio::NetworkKind m_kind;
};

}  // namespace halvio::app
