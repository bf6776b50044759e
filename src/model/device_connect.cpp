#include "model/device_connect.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "cloud/local_device_check.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "model/model_device_directory.h"
#include "platform/log.h"
#include "smb/device_connection.h"

namespace {

// Why the device was not reached on the local network, in words: the
// address tried and why it was not the device there, else why none of the
// addresses the service listed was. The cloud's failure is named only where
// the search for the address needed it: off a local network it was not
// asked for one.
std::string notLocalText(bool local, const std::string& tried, const std::string& triedWhy,
                         const std::string& searchWhy, const std::string& cloudFailure) {
  std::string text;
  if (!tried.empty() && triedWhy.empty()) {
    // Not tried this time: it failed its check before.
    text = "it did not answer at " + tried + " on the local network before";
  } else if (!tried.empty()) {
    text = "it does not answer at " + tried + " on the local network (" + triedWhy + ")";
  } else if (local && !searchWhy.empty()) {
    text = "it does not answer at its addresses on the local network (" + searchWhy + ")";
  }
  if (local && !cloudFailure.empty()) {
    return (text.empty() ? std::string() : text + ", ") +
           "its address on the local network could not be asked for (" + cloudFailure + ")";
  }
  return text.empty() ? std::string("it is not on the local network") : text;
}

}  // namespace

std::int32_t ModelDeviceConnector::connect(Device& device, std::string& address) {
  // Held for the whole action: the Model may be released meanwhile.
  const boost::shared_ptr<Model> held = Model::existing();
  if (!held) return 0;
  Model& model = *held;
  const bool local = model.isOnLocalNetwork();
  // Signed in, the service's record and the peer network may tell where the
  // device is. Without the service (the offline view that reaches the
  // devices at home) only its last address on the local network can, and
  // nothing waits for the service.
  const bool signedIn = model.state() == Model::State::Online;
  std::string lan;
  const DeviceInfo info = device.info();
  const bool lanKnown = info.getLocalAddress(lan);
  if (info.online != 3 && lanKnown && !lan.empty()) {
    // The record is fresh and names the device's address at home.
    address = lan;
    return Device::Lan;
  }
  // A LAN address known from before (the last device list, an earlier
  // connect, also one of an earlier run) is tried at once: a device at home
  // answers there whatever the cloud service does. One whose check failed
  // is tried again first only once a connect confirmed it: signed in, the
  // service's record is asked before it.
  std::string tried = lanKnown && !lan.empty() ? lan : device.impl().lastLanAddress();
  std::string triedWhy;
  const bool checkFailedBefore = device.impl().lanCheckFailedAt(tried);
  const auto tryAt = [&](const std::string& at) {
    device.impl().setConnectWaitingFor(localCheckWaitText(at));
    if (model.deviceAnswersAt(device, at, &triedWhy)) {
      device.impl().setLanAddress(at);
      return true;
    }
    device.impl().noteLanCheckFailed(at);
    HALVIO_LOG("Device " << halvio::quotedForLog(device.id()) << ": does not answer at its last local address "
                         << halvio::quotedForLog(at) << ": " << triedWhy);
    return false;
  };
  if (!local || tried.empty()) {
    tried.clear();
  } else if (!(checkFailedBefore && signedIn)) {
    if (tryAt(tried)) {
      address = tried;
      return Device::Lan;
    }
  }
  if (!signedIn) {
    const std::string outage = model.serviceOutage();
    throw std::runtime_error(device.name() + " cannot be reached: " +
                             (local && tried.empty() ? "no address of it on the local network is known yet"
                                                     : notLocalText(local, tried, triedWhy, "", "")) +
                             ", and the cloud service is not reached" + (outage.empty() ? "" : " (" + outage + ")"));
  }
  // Else the cloud service's record says where the device is, when it is
  // not known or not fresh. An address the service found was checked there
  // just now; one it left as it was is used only if not just tried.
  std::string cloudFailure, searchWhy;
  bool refreshed = false;
  if (info.online == 3 || !lanKnown) {
    device.impl().setConnectWaitingFor("the cloud service (the device's record)");
    model.updateDeviceInfo(device, &cloudFailure, &searchWhy,
                           [&device](const std::string& what) { device.impl().setConnectWaitingFor(what); });
    refreshed = cloudFailure.empty();
  }
  std::string found;
  device.info().getLocalAddress(found);
  if (!found.empty() && (refreshed || found != tried)) {
    address = found;
    return Device::Lan;
  }
  // The address that failed its check before, once the service had no
  // other: its last chance before the tunnel.
  if (local && checkFailedBefore && triedWhy.empty() && tryAt(tried)) {
    address = tried;
    return Device::Lan;
  }
  std::int32_t type = 0;
  std::string peer;
  device.impl().setConnectWaitingFor("the peer network's tunnel to the device");
  const auto waiting = [&device](const std::string& what) { device.impl().setConnectWaitingFor(what); };
  if (!model.resolveDeviceAddress(device.id(), peer, type, waiting))
    throw std::runtime_error(device.name() + " cannot be reached: " +
                             notLocalText(local, tried, triedWhy, searchWhy, cloudFailure) +
                             ", and " + model.tunnelFailure(device.id()));
  address = peer;
  return type;
}

void ModelDeviceConnector::disconnect(Device& device) {
  if (const boost::shared_ptr<Model> model = Model::existing()) model->closePeerConnection(device.id());
}

void Device::_impl::setAddress(const std::string& address) {
  {
    boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
    m_address = address;
    if (m_failedLanAddress == address) m_failedLanAddress.clear();  // confirmed
    if (m_lastAddress == address) return;
    m_lastAddress = address;
  }
  try {
    DbHelper db;
    db.updateDevice(m_owner);
  } catch (const std::exception& e) {
    // The device keeps the new address; the stored one is refreshed next time.
    HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                         << ": cannot store the address: " << halvio::quotedForLog(e.what()));
  }
}

void installDeviceConnect() {
  if (!DeviceConnector::installed()) DeviceConnector::install(boost::make_shared<ModelDeviceConnector>());
  DeviceDirectory::install(std::make_shared<ModelDeviceDirectory>());
  installDeviceConnections();
}
