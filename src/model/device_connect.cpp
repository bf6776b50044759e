#include "model/device_connect.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "model/model_device_directory.h"
#include "platform/log.h"
#include "smb/device_connection.h"

std::int32_t ModelDeviceConnector::connect(Device& device, std::string& address) {
  // Held for the whole action: the Model may be released meanwhile.
  const boost::shared_ptr<Model> held = Model::existing();
  if (!held) return 0;
  Model& model = *held;
  std::string lan;
  {
    const DeviceInfo info = device.info();
    if (info.online == 3 || !info.getLocalAddress(lan)) model.updateDeviceInfo(device);
  }
  lan.clear();
  device.info().getLocalAddress(lan);
  if (!lan.empty()) {
    address = lan;
    return Device::Lan;
  }
  std::int32_t type = 0;
  std::string peer;
  if (!model.resolveDeviceAddress(device.id(), peer, type))
    throw std::runtime_error(device.name() + " cannot be reached: it is not on the local network, and " +
                             model.tunnelFailure(device.id()));
  address = peer;
  return type;
}

void ModelDeviceConnector::disconnect(Device& device) {
  if (const boost::shared_ptr<Model> model = Model::existing()) model->closePeerConnection(device.id());
}

void Device::_impl::setAddress(const std::string& address) {
  {
    boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
    if (m_address == address) return;
    m_address = address;
  }
  try {
    DbHelper db;
    db.updateDevice(m_owner);
  } catch (const std::exception& e) {
    // The device keeps the new address; the stored one is refreshed next time.
    HALVIO_LOG("Device " << m_id << ": cannot store the address: " << e.what());
  }
}

void installDeviceConnect() {
  if (!DeviceConnector::installed()) DeviceConnector::install(boost::make_shared<ModelDeviceConnector>());
  DeviceDirectory::install(std::make_shared<ModelDeviceDirectory>());
  installDeviceConnections();
}
