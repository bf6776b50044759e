#pragma once

#include <QString>

class Device;

namespace halvio::app {

// Why a device cannot be used now, in the user's words, naming the device
// once: the cause the core recorded when a connection to it failed ("Home
// NAS is not reachable: connection refused"), with the name in front when
// the cause does not say it ("Home NAS: the device did not answer"); for a
// device waiting for a sign-in that did not reach the cloud service, that
// service's cause. Empty when the device is connected or no cause was
// recorded (the screens then keep their usual texts).
QString deviceProblemText(const Device& device);

// The cause recorded when a connection to the device last failed, naming the
// device once, whatever the device's state says now: for a failure known to
// have cut the device off, whose recorded cause comes before the device is
// shown as disconnected. Empty when no cause was recorded.
QString deviceLostText(const Device& device);

// cause as it names the device deviceName once: as it stands when it says the
// name already, else with the name in front ("Home NAS: the device did not
// answer"). Empty for an empty cause.
QString namingDevice(const QString& deviceName, const QString& cause);

// A refusal (access denied) by a device whose SMB session is a guest's (it
// logged the account's credentials on as guest) says why: cause and that the
// session is a guest's, with the way out (a user of the device, in the
// share's settings). Any other cause, or a device signed in as the account,
// as it stands. device may be null.
QString withGuestSessionReason(const QString& cause, const Device* device);

// The same for a row whose title is the device's name: the cause without the
// name in front ("Not reachable: connection refused", "Cannot be reached:
// ..."), or "Not connected: " and a cause that does not begin with it. Empty
// as above.
QString deviceRowProblem(const Device& device);

}  // namespace halvio::app
