#pragma once

#include <QString>

class Device;

namespace halvio::app {

// Why a device cannot be used now, in the user's words, naming the device
// once: the cause the core recorded when a connection to it failed ("Home
// NAS is not reachable: connection refused"), with the name in front when
// the cause does not say it ("Home NAS: the device did not answer"). Empty
// when the device is connected or no cause was recorded (the screens then
// keep their usual texts).
QString deviceProblemText(const Device& device);

// The cause alone (empty as above), for a row that shows the name already.
QString deviceProblemCause(const Device& device);

}  // namespace halvio::app
