#include "model/model.h"

#include <exception>

#include <boost/thread/locks.hpp>

#include "cloud/halvio_client.h"
#include "cloud/http_options.h"
#include "cloud/local_device_check.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/tasks_queue.h"
#include "p2p/core/p2p_conn_info.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

// The Model's network services for the devices: tunnel addresses, the cloud
// record of one device, and the tunnel restart of the offline view.

namespace {

// A record value the manager never writes: tells "not filled again".
const std::int32_t kRouteNotReported = -1;

bool isRelayed(std::int32_t kind) { return kind == 4 || kind == 5; }

}  // namespace

bool Model::resolveDeviceAddress(const std::string& id, std::string& address, std::int32_t& type,
                                 const std::function<void(const std::string&)>& waiting) {
  address.clear();
  if (!m_p2p) return false;
  {
    // The peer network signs in after the device list, beside the connects
    // on the local network; a tunnel needs its end.
    boost::unique_lock<boost::mutex> lock(m_refreshMutex);
    if (m_peerSigningIn) {
      if (waiting) waiting(kWaitingForPeerSignIn);
      while (m_peerSigningIn) m_refreshCond.wait(lock);
      if (waiting) waiting("the peer network's tunnel to the device");
    }
  }
  p2p_conn_info info{};
  info.method = kRouteNotReported;
  if (!m_p2p->connectPeer(id.c_str(), &info)) return false;
  address = m_p2p->peerAddress(id.c_str());
  std::int32_t kind = info.method;
  if (kind == kRouteNotReported) {
    kind = keptRouteKind(id);
  } else {
    keepRouteKind(id, kind);
  }
  type = isRelayed(kind) ? 1 : 2;
  return true;
}

std::string Model::tunnelFailure(const std::string& id) const {
  if (!m_p2p) return "this program has no peer network";
  if (m_p2p->state() != P2PManager::LoggedIn) {
    const std::string why = peerNetworkError();
    return "the peer network is not signed in" + (why.empty() ? std::string() : " (" + why + ")");
  }
  const std::string why = m_p2p->peerError(id.c_str());
  return "the peer network cannot reach it" + (why.empty() ? std::string() : " (" + why + ")");
}

void Model::closePeerConnection(const std::string& id) {
  forgetRouteKind(id);
  if (m_p2p) m_p2p->disconnectPeer(id.c_str());
}

void Model::keepRouteKind(const std::string& id, std::int32_t kind) {
  boost::lock_guard<boost::mutex> lock(m_routeMutex);
  m_routeKinds[id] = kind;
}

std::int32_t Model::keptRouteKind(const std::string& id) {
  boost::lock_guard<boost::mutex> lock(m_routeMutex);
  auto it = m_routeKinds.find(id);
  return it == m_routeKinds.end() ? kRouteNotReported : it->second;
}

void Model::forgetRouteKind(const std::string& id) {
  boost::lock_guard<boost::mutex> lock(m_routeMutex);
  m_routeKinds.erase(id);
}

bool Model::isOnLocalNetwork() const {
  const ConnectionType_t type = connectionType();
  return type == ConnectionWiFi || static_cast<int>(type) == 5;
}

bool Model::deviceAnswersAt(const Device& device, const std::string& address, std::string* why) const {
  const std::string serial = device.info().serial;
  // Without the serial nothing tells this device from another at the
  // address: the account's credentials never go to one nobody vouched for.
  if (serial.empty() || address.empty()) {
    if (why) *why = "no device list has given its serial to check it by";
    return false;
  }
  // The check has a short limit of its own (kLocalCheckLimit), within the
  // service's.
  halvio::HttpOptions options;
  options.timeout = cloudSettings().timeout;
  return checkLocalDevice(serial, address, options, why);
}

void Model::updateDeviceInfo(Device& device, std::string* cloudFailure, std::string* notFound,
                             const std::function<void(const std::string&)>& waiting) {
  {
    // Waits for the end of the first refresh, also a failed one; the wait
    // is an interruption point of the calling thread.
    boost::unique_lock<boost::mutex> lock(m_refreshMutex);
    while (!m_devicesFetched) m_refreshCond.wait(lock);
  }
  const DeviceInfo before = device.info();
  DeviceInfo info = before;
  std::string failure;
  m_cloud->requestDeviceInfo(info, isOnLocalNetwork(), &failure, notFound, waiting);
  if (cloudFailure) *cloudFailure = failure;
  // The request runs for a while: a refresh may have written the record
  // meanwhile. Only what the request changed goes back into it.
  device.impl().applyInfoChanges(before, info);
  device.infoChanged(device);
  // The record is the device's in memory; the stored row is only the offline
  // view's copy. A database that cannot take it (a full disk) must not fail
  // the connect that asked: it is noted like the device list's save, and the
  // row is brought up to date by the next save that works.
  try {
    DbHelper db(nullptr);
    db.updateDevice(device);
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: cannot store the record of device " << halvio::quotedForLog(device.id()) << ": "
                                                           << halvio::quotedForLog(e.what()));
    noteStored(kDeviceListStored, e.what());
  }
}

void Model::restartTunnel() {
  boost::shared_ptr<Model> self = m_self.lock();
  if (!self || !m_p2p) return;
  // A network change reaches the Model on the main thread; the sign-in blocks
  // for the whole network exchange, so it runs on the Model's own queue.
  m_tasks->addTask(
      [self] {
        try {
          // A Model released meanwhile, or one that left the offline view,
          // restarts nothing.
          if (Model::existing() != self || self->state() != State::Cached) return;
          const std::string user = peerUserName();
          const std::string password = peerPassword();
          if (user.empty() || password.empty()) return;
          self->m_p2p->login(user.c_str(), password.c_str());
        } catch (const std::exception& e) {
          HALVIO_LOG("Model: tunnel restart failed: " << halvio::quotedForLog(e.what()));
        }
      },
      "Restart tunnel");
}
