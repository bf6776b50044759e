#pragma once

#include <cstdint>
#include <functional>

namespace halvio {

// The kinds of network the phone's reachability reports, numbered as the
// Model's connection types.
enum NetworkKind : std::int32_t {
  NetworkUnknown = 0,
  NetworkNone = 1,      // no way out
  NetworkWiFi = 2,      // unmetered: Wi-Fi, wired, or online by an unknown way
  NetworkCellular = 3,  // metered (a mobile broadband modem)
};

// The platform's view of the network. Implementations: LinuxReachability and
// the tests' fake.
//
// Threads: current() may be called from any thread. The handler given to
// watch() runs on a thread of the implementation's own, once per change of
// the kind (never twice in a row with the same kind).
class Reachability {
 public:
  virtual ~Reachability() = default;

  // The kind of network now.
  virtual NetworkKind current() = 0;

  // A new handler replaces the previous one; an empty handler stops the
  // notifications. After the call with an empty handler has returned, the
  // previous handler is not running and is never called again. The handler
  // must not call watch().
  virtual void watch(std::function<void(NetworkKind)> changed) = 0;
};

}  // namespace halvio
