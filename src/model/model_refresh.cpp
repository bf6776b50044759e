#include "model/model.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "cloud/halvio_client.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_order.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

// The device-list refresh: ask the cloud service, merge into the known
// devices (keeping each Device object by id), save, announce, then start the
// peer network.

namespace {

bool onLocalNetwork(Model::ConnectionType_t type) {
  return type == Model::ConnectionWiFi || static_cast<int>(type) == 5;
}

}  // namespace

void Model::refreshDevices() {
  deviceListRequest(false);
  std::string failure;
  try {
    mergeDeviceList();
  } catch (const boost::thread_interrupted&) {
    HALVIO_LOG("Model: device-list refresh stopped; the known devices stay");
    failure = "the device-list refresh was stopped";
  } catch (const std::exception& e) {
    HALVIO_LOG(
        "Model: device-list refresh failed; the known devices stay: " << halvio::quotedForLog(e.what()));
    failure = e.what();
    if (failure.empty()) failure = "the device-list refresh failed without a message";
  }
  {
    boost::lock_guard<boost::mutex> lock(m_errorMutex);
    m_refreshError = failure;
  }

  if (failure.empty()) {
    // What the service reported as not known is read as signed out; a list
    // that did not come reported nothing, and the stored devices say so.
    boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
    for (const auto& device : m_devices) {
      if (device->info().online == 3) device->setOnlineState(0);
    }
  }
  // The devices are known now: a connect on the local network goes on while
  // the peer network signs in (a silent control server costs it nothing);
  // a tunnel waits for that sign-in's end.
  {
    boost::lock_guard<boost::mutex> lock(m_refreshMutex);
    m_devicesFetched = true;
    m_peerSigningIn = true;
  }
  m_refreshCond.notify_all();
  startPeerNetwork();
  {
    boost::lock_guard<boost::mutex> lock(m_refreshMutex);
    m_peerSigningIn = false;
  }
  m_refreshCond.notify_all();
  deviceListRequest(true);
}

bool Model::devicesFetched() {
  boost::lock_guard<boost::mutex> lock(m_refreshMutex);
  return m_devicesFetched;
}

void Model::mergeDeviceList() {
  // Devices the service no longer lists end after every lock is released:
  // a device's destruction drops its queued work and leaves the Model's signal.
  std::vector<boost::shared_ptr<Device>> dropped;

  boost::unique_lock<boost::mutex> refreshLock(m_refreshMutex);
  boost::this_thread::interruption_point();
  // Throws rather than hand out a short list on a transport or parse failure,
  // so the stored devices are never lost to a broken reply.
  const std::vector<DeviceInfo> records = m_cloud->getDevices(onLocalNetwork(connectionType()));
  boost::this_thread::interruption_point();

  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  std::vector<boost::shared_ptr<Device>> old = m_devices;
  std::vector<boost::shared_ptr<Device>> fresh;
  fresh.reserve(records.size());
  for (const DeviceInfo& record : records) {
    auto known = old.end();
    for (auto it = old.begin(); it != old.end(); ++it) {
      if ((*it)->id() == record.userName) {
        known = it;
        break;
      }
    }
    if (known == old.end()) {
      boost::shared_ptr<Device> device = makeDevice(record.userName, record.alias);
      fresh.push_back(device);
      device->setInfo(record);
      // Usable at once, before the peer network itself has signed in.
      device->loginFinished(0);
    } else {
      boost::shared_ptr<Device> device = *known;
      old.erase(known);
      fresh.push_back(device);
      device->setInfo(record);
      // A stored device is usable at once too (signed in to the service),
      // not only once the peer network's sign-in has ended.
      if (device->state() == Device::SignedOut) device->loginFinished(0);
    }
  }
  m_devices.swap(fresh);
  dropped.swap(old);
  sortDevices(m_devices);
  saveDevices();
  m_deviceListKnown.store(true);
  devicesChanged(m_devices);

}

void Model::saveDevices() {
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  try {
    m_db->saveDevices(m_devices);
    noteStored(kDeviceListStored, std::string());
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: cannot save the device list: " << halvio::quotedForLog(e.what()));
    noteStored(kDeviceListStored, e.what());
  }
}

void Model::startPeerNetwork() {
  {
    boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
    if (m_devices.empty()) return;
  }
  if (!m_p2p || m_p2p->state() != P2PManager::Idle) return;
  if (signedOutSinceSignIn()) {
    // The sign-out has already left the peer network (or found it idle).
    HALVIO_LOG("Model: signed out during the sign-in; the peer network is not started");
    return;
  }
  try {
    if (m_cloud->accountName().empty()) {
      m_cloud->requestUserName();
      storeActiveUser(m_cloud->userName(), m_cloud->accountName());
    }
    const std::string account = m_cloud->accountName();
    const std::string password = m_cloud->password();
    // The account's name and password are the SMB account of every device
    // (ModelDeviceDirectory::account) from now on, as the peer network
    // keeps them: a device at home connects while it signs in.
    setPeerCredentials(account, password);
    // Returns after the result has reached onP2PLoginFinished.
    m_p2p->login(account.c_str(), password.c_str());
    if (signedOutSinceSignIn() && m_p2p->state() != P2PManager::Idle) {
      // A sign-out that came as this login began found the manager idle and
      // left it so: leave the peer network it has just signed in to.
      HALVIO_LOG("Model: signed out while the peer network signed in; leaving it");
      m_p2p->logout();
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: the peer network was not started: " << halvio::quotedForLog(e.what()));
  }
}
