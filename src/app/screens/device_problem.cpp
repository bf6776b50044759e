#include "app/screens/device_problem.h"

#include "model/device.h"

namespace halvio::app {

QString deviceProblemCause(const Device& device) {
  if (device.isConnected()) return QString();
  return QString::fromStdString(device.connectError()).trimmed();
}

QString deviceProblemText(const Device& device) {
  const QString cause = deviceProblemCause(device);
  const QString name = QString::fromStdString(device.name());
  // The core's words name the device already ("Home NAS is not reachable:
  // ..."); the name goes in front only of a cause that lacks it.
  if (cause.isEmpty() || name.isEmpty() || cause.contains(name)) return cause;
  return name + ": " + cause;
}

}  // namespace halvio::app
