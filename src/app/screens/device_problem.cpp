#include "app/screens/device_problem.h"

#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "model/device.h"
#include "model/model.h"

namespace halvio::app {
namespace {

QString recordedCause(const Device& device) {
  if (device.isConnected()) return QString();
  const QString cause = QString::fromStdString(device.connectError()).trimmed();
  if (!cause.isEmpty() || device.state() != Device::SignedOut) return cause;
  // Waiting for a sign-in that did not reach the cloud service: why.
  const boost::shared_ptr<Model> model = Model::existing();
  const std::string outage = model ? model->serviceOutage() : std::string();
  if (outage.empty()) return cause;
  return QString::fromStdString(device.name() + " waits for a sign-in: the cloud service is not reached (" + outage +
                                ")");
}

}  // namespace

QString deviceRowProblem(const Device& device) {
  const QString cause = recordedCause(device);
  if (cause.isEmpty()) return cause;
  // "Home NAS is not reachable: ..." reads "Not reachable: ...", "Home NAS
  // cannot be reached: ..." reads "Cannot be reached: ...".
  const QString name = QString::fromStdString(device.name());
  for (const QString& namedAs : {name + " is ", name + " "}) {
    if (name.isEmpty() || !cause.startsWith(namedAs) || cause.size() <= namedAs.size()) continue;
    QString rest = cause.mid(namedAs.size());
    rest[0] = rest[0].toUpper();
    return kit::shownName(rest);
  }
  return kit::shownName(kit::localized("DISCONNECTED") + ": " + cause);
}

QString namingDevice(const QString& deviceName, const QString& cause) {
  // The core's words name the device already ("Home NAS is not reachable:
  // ..."); the name goes in front only of a cause that lacks it.
  const QString text = cause.trimmed();
  // One line, whatever the device's name holds (the core's causes are one).
  if (text.isEmpty() || deviceName.isEmpty() || text.contains(deviceName)) return kit::shownName(text);
  return kit::shownName(deviceName + ": " + text);
}

QString withGuestSessionReason(const QString& cause, const Device* device) {
  const bool refused = cause.contains(QStringLiteral("access denied"), Qt::CaseInsensitive) ||
                       cause.contains(QStringLiteral("0xc0000022"), Qt::CaseInsensitive);
  if (!refused || !device || !device->guestSession()) return cause;
  return cause + ": " + kit::localized("GUEST_SESSION_REFUSED");
}

QString deviceLostText(const Device& device) {
  return namingDevice(QString::fromStdString(device.name()), QString::fromStdString(device.connectError()));
}

QString deviceProblemText(const Device& device) {
  return namingDevice(QString::fromStdString(device.name()), recordedCause(device));
}

}  // namespace halvio::app
