#include "app/screens/device_problem.h"

#include "model/device.h"

namespace halvio::app {

QString deviceProblemCause(const Device& device) {
  if (device.isConnected()) return QString();
  return QString::fromStdString(device.connectError()).trimmed();
}

QString deviceProblemText(const Device& device) {
  const QString cause = deviceProblemCause(device);
  return cause.isEmpty() ? QString() : QString::fromStdString(device.name()) + ": " + cause;
}

}  // namespace halvio::app
