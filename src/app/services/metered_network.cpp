/*
 * Searches the interface folders for a modem, by name first and then by the device type in uevent,
 * behind a check that tests can replace.
 */
#include "app/services/metered_network.h"

#include <QDir>
#include <QFile>
#include <QString>

namespace halvio::app {
namespace {

// Empty until a test installs a check, and while empty meteredNetworkPossibleHere() does the real
// search.
std::function<bool()>& testCheck() {
  static std::function<bool()> check;
  return check;
}

}  // namespace

bool meteredNetworkPossible(const std::string& sysClassNet) {
  const QDir folder(QString::fromStdString(sysClassNet));
  for (const QString& name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    if (name.startsWith("wwan")) return true;
    QFile uevent(folder.filePath(name + "/uevent"));
    // An interface whose uevent cannot be opened is passed over, so the others are still looked
    // at.
    if (!uevent.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : uevent.readAll().split('\n'))
      if (line.trimmed() == "DEVTYPE=wwan") return true;
  }
  return false;
}

bool meteredNetworkPossibleHere() { return testCheck() ? testCheck()() : meteredNetworkPossible(); }

// An empty function brings the real search back.
void setMeteredNetworkCheckForTests(std::function<bool()> check) { testCheck() = std::move(check); }

}  // namespace halvio::app
