#include "model/model_states.h"

#include <string>

#include "model/model.h"
#include "p2p/p2p_manager.h"

void CachedState::onConnectionTypeChanged(std::int32_t type) {
  if (type == Model::ConnectionNone) return;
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
