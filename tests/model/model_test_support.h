#pragma once

// What several of the Model's tests share.

#include <vector>

#include "model/device_event.h"

namespace halvio::test {

// The event values worth trying for each kind of device event in the state
// table tests: success and a failure where the value carries one, else 0.
inline std::vector<int> valuesFor(DeviceEvent::Kind kind) {
  if (kind == DeviceEvent::Kind::login_finished) return {0, -2};
  if (kind == DeviceEvent::Kind::connect_finished) return {0, 3};
  return {0};
}

}  // namespace halvio::test
