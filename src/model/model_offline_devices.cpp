#include "model/model.h"

#include <string>

#include <boost/thread/locks.hpp>

#include "model/device.h"
#include "model/device_impl.h"
#include "platform/log.h"

// The offline view's devices: reached at home on the local network while
// the cloud service cannot be reached, and the credentials their SMB
// sessions take.

bool Model::devicesUsableNow() {
  const boost::shared_ptr<Model> model = existing();
  return model && model->devicesUsable();
}

std::string Model::serviceOutage() const {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  return m_serviceOutage;
}

void Model::releaseDevicesOffline() {
  // Only for want of the internet (not for want of any network) and only
  // on a local network, where the devices at home are looked for.
  if (!serviceUnreached() || !isOnLocalNetwork()) return;
  // A sign-in asked again that did not reach the service either finds them
  // released: what is connected stays so, and nothing is tried again in a
  // loop.
  if (m_devicesOffline.exchange(true)) return;
  HALVIO_LOG("Model: the cloud service is not reached (" << halvio::quotedForLog(serviceOutage())
                                                         << "); the stored devices are reached on the local network");
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (const auto& device : m_devices) {
    // A device with a place to look for it and a serial to check it by is
    // connected at once; any other waits to be asked, and its connect says
    // what it lacks.
    const bool findable = !device->impl().lastLanAddress().empty() && !device->info().serial.empty();
    device->releaseOffline(findable);
  }
}

void Model::withdrawDevicesOffline() {
  if (!m_devicesOffline.exchange(false)) return;
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (const auto& device : m_devices) device->withdrawOffline();
}

Model::DeviceAccount Model::deviceAccount() const {
  if (!deviceListKnown()) {
    boost::lock_guard<boost::mutex> lock(m_errorMutex);
    if (!m_accountUser.empty()) return DeviceAccount{m_accountUser, m_accountPassword, false};
  }
  return DeviceAccount{peerUserName(), peerPassword(), true};
}
