#include "model/model.h"

#include <string>

#include <boost/thread/locks.hpp>

#include "model/device.h"
#include "model/device_impl.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

// The Model's slots on the peer-to-peer manager that need no more than the
// device list. They run on the manager's threads.

void Model::onP2PLoginFinished(int code) {
  setError(code, code == 0 ? 0 : 1);
  std::string failure;
  if (code != 0 && m_p2p) {
    failure = m_p2p->loginError();
    if (failure.empty()) failure = "the sign-in failed (code " + std::to_string(code) + ")";
  }
  {
    boost::lock_guard<boost::mutex> lock(m_errorMutex);
    m_peerError = failure;
  }
  if (code != 0) HALVIO_LOG("Model: peer network not signed in: " << halvio::quotedForLog(failure));
  if (m_p2p) {
    // Keep what the manager signed in with (the account name, not the name
    // typed at sign-in), whatever the peer network answered: they are the
    // account's own, which the cloud service has just accepted, and the SMB
    // account of every device (ModelDeviceDirectory::account). A peer
    // network that refuses them (-2) must not take the device at home with
    // it. The offline view restarts the tunnel with these on a change of
    // network, one try each time.
    setPeerCredentials(m_p2p->userName(), m_p2p->password());
  }
  // A device on the local network needs no peer network: while the Model is
  // signed in to the cloud service, a failed peer-network sign-in (no route,
  // a host that does not resolve, a silent server, wrong credentials) still
  // releases the devices; only a device that needs the tunnel then fails its
  // connect, with the peer network's cause. In the offline view only a
  // sign-in that worked does.
  const std::int32_t released = code == 0 || state() == State::Online ? 0 : code;
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (const auto& device : m_devices) device->loginFinished(released);
}

std::string Model::peerNetworkError() const {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  return m_peerError;
}

void Model::onP2PLoginStarted(const char* user) {
  (void)user;
}

void Model::onP2PLogoutFinished(int code) {
  (void)code;
}

void Model::onPeerDisconnected(const char* peer) {
  if (peer) forgetRouteKind(peer);
  if (boost::shared_ptr<Device> device = findDevice(peer)) {
    // The tunnel was the device's way: losing it is the device's last
    // result, which its row shows until the next connect has one.
    if (device->isConnected() && device->connectionType() != Device::Lan)
      device->impl().loseConnection(device->name() + " is not reachable: the peer network lost its link to it");
    device->disconnectFinished();
  }
}

void Model::onP2PSessionStopped() {
  setState(hasActiveUser() ? State::Cached : State::Initial);
}
