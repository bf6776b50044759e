#include "model/model_states.h"

#include <string>

#include "model/model.h"
#include "p2p/p2p_manager.h"

void InitialState::enter() {
  // Refused by the service (or signed out): the devices of an offline view
  // that reached them go back to waiting for a sign-in.
  m_model.withdrawDevicesOffline();
}

void CachedState::enter() {
  // For want of the internet: the devices at home are reached all the same.
  m_model.releaseDevicesOffline();
}

void CachedState::onConnectionTypeChanged(std::int32_t type) {
  if (type == Model::ConnectionNone) {
    // No network at all: no device at home is reached either.
    m_model.withdrawDevicesOffline();
    return;
  }
  const std::string user = Model::peerUserName();
  const std::string password = Model::peerPassword();
  if (user.empty() || password.empty()) return;
  // Queued: the caller (the main thread) must not wait for the network exchange.
  m_model.restartTunnel();
}

void LoginState::onLoginFinished(bool success) {
  if (success) {
    m_model.setState(Online);
  } else if (m_model.serviceUnreached() ||
             (Model::hasActiveUser() && m_model.connectionType() == Model::ConnectionNone)) {
    m_model.setState(Cached);
  } else {
    m_model.setState(Initial);
  }
}

void OnlineState::enter() {
  // The devices the offline view reached are the signed-in account's as
  // they are: what is connected stays connected.
  m_model.devicesTakenOver();
  if (P2PManager* p2p = m_model.p2p()) {
    Model::setPeerCredentials(p2p->userName(), p2p->password());
  }
  m_model.refreshDevices();
}

void OnlineState::onConnectionTypeChanged(std::int32_t type) {
  if (type == Model::ConnectionNone) m_model.setState(Cached);
}

LogoutState::LogoutState(Model& model) : ModelState(model, Logout) {
  Model::setPeerCredentials(std::string(), std::string());
}
