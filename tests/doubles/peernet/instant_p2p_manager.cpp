/*
 * Signs in and out within the call that asks for it, with no network behind it. Each call changes
 * the credentials and the state under the lock, lets go of it, and then emits its signals on the
 * caller's thread, so a handler may call back in. Calls about peers find none.
 */
#include "doubles/peernet/instant_p2p_manager.h"

namespace halvio::test {

void InstantP2PManager::login(const char* user, const char* password) {
  std::string name;
  int code = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int now = m_state.load();
    // Reached by a login made while logout() emits its signals, for instance from a handler. The
    // stored credentials stay untouched.
    if (now == LoggingIn || now == LoggingOut) {
      code = -5;
    } else {
      m_user = user ? user : "";
      m_password = password ? password : "";
      if (now == LoggedIn) {
        code = 0;
      } else if (m_user.empty() && m_password.empty()) {
        // One empty credential is accepted; only both empty are refused.
        code = -2;
      } else {
        m_state = LoggedIn;
      }
    }
    name = user ? user : "";
  }
  loginStarted(name.c_str());
  loginFinished(code);
}

void InstantP2PManager::logout() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_user.clear();
    m_password.clear();
    // The credentials are cleared even when nobody is signed in, but then no signals follow.
    if (m_state.load() != LoggedIn) return;
    m_state = LoggingOut;
  }
  logoutStarted();
  logoutFinished(0);
  // Set only after both signals, so a login from their handlers gets -5.
  m_state = Idle;
}

void InstantP2PManager::relogin() {
  std::string user;
  std::string password;
  {
    // Copied first, because logout() clears them.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    user = m_user;
    password = m_password;
  }
  logout();
  if (!user.empty() && !password.empty()) login(user.c_str(), password.c_str());
}

bool InstantP2PManager::connectPeer(const char* peer, p2p_conn_info*) {
  const std::string name = peer ? peer : "";
  peerConnecting(name.c_str());
  peerConnected(name.c_str(), false);
  return false;
}

bool InstantP2PManager::isPeerConnected(const char*) { return false; }
void InstantP2PManager::disconnectPeer(const char*) {}
std::list<PeerEntry> InstantP2PManager::peers() { return {}; }
std::string InstantP2PManager::peerAddress(const char*) { return {}; }
void InstantP2PManager::leaveNetwork(const char*) {}
std::string InstantP2PManager::peerAlias(const char*) { return {}; }

std::string InstantP2PManager::userName() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_user;
}

std::string InstantP2PManager::password() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_password;
}

std::string InstantP2PManager::peerError(const char*) { return "this test's peer network knows no devices"; }

int InstantP2PManager::state() { return m_state.load(); }

// The object must come from new and must not be used afterwards.
void InstantP2PManager::destroy() { delete this; }

}  // namespace halvio::test
