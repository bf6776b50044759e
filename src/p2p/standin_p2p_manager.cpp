/*
 * Plays the login and logout protocol with state changes and signals alone, without any network
 * exchange. A login moves Idle straight to LoggedIn, and a logout passes through LoggingOut back
 * to Idle; peer queries give fixed empty or false answers. Signals are emitted after the lock is
 * released, so slots may call back into the manager.
 */
#include "p2p/standin_p2p_manager.h"

#include <mutex>
#include <vector>

#include "model/model.h"
#include "platform/log.h"

void StandInP2PManager::login(const char* user, const char* password) {
  std::string name;
  int code = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Stored before the state is looked at, so even a login refused with -5 or -2 replaces the
    // credentials.
    m_user = user ? user : "";
    m_password = password ? password : "";
    name = m_user;
    const int now = m_state.load();
    if (now == LoggingIn || now == LoggingOut) {
      code = -5;
    } else if (now == LoggedIn) {
      // One non-empty credential is enough to sign in: user "a" with an empty password gives 0.
      code = 0;
    } else if (m_user.empty() && m_password.empty()) {
      code = -2;
    } else {
      m_state = LoggedIn;
    }
  }
  loginStarted(name.c_str());
  loginFinished(code);
}

void StandInP2PManager::logout() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_user.clear();
    m_password.clear();
    // The credentials are gone by now even when nobody is signed in; only the signals are skipped.
    if (m_state.load() != LoggedIn) return;
    m_state = LoggingOut;
  }
  logoutStarted();
  logoutFinished(0);
  // Idle comes after both signals, so a login called from a slot of either one gets -5.
  m_state = Idle;
}

void StandInP2PManager::relogin() {
  std::string user;
  std::string password;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Copied first because logout clears both. Stricter than login: with user "a" and an empty
    // password this signs out and stays out.
    user = m_user;
    password = m_password;
  }
  logout();
  if (!user.empty() && !password.empty()) login(user.c_str(), password.c_str());
}

bool StandInP2PManager::connectPeer(const char* peer, p2p_conn_info* info) {
  (void)info;
  const std::string name = peer ? peer : "";
  peerConnecting(name.c_str());
  HALVIO_LOG("Peer network: device " << name
                                     << " can only be reached on the local network: this build has no tunnel");
  peerConnected(name.c_str(), false);
  return false;
}

bool StandInP2PManager::isPeerConnected(const char* peer) {
  (void)peer;
  return false;
}

void StandInP2PManager::disconnectPeer(const char* peer) { (void)peer; }

std::list<PeerEntry>& StandInP2PManager::peers() { return m_peers; }

std::string StandInP2PManager::peerAddress(const char* peer) {
  (void)peer;
  return std::string();
}

void StandInP2PManager::leaveNetwork(const char* peer) {
  HALVIO_LOG("Peer network: cannot leave network " << (peer ? peer : "")
                                                   << ": this build has no directory service");
}

std::string StandInP2PManager::peerAlias(const char* peer) {
  (void)peer;
  return std::string();
}

const std::string& StandInP2PManager::userName() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_user;
}

const std::string& StandInP2PManager::password() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_password;
}

int StandInP2PManager::state() { return m_state.load(); }

void StandInP2PManager::destroy() { delete this; }

void installStandInP2PManager() {
  Model::setP2PManagerFactory([]() -> P2PManager* {
    // A manager lives until the process ends, past the Model that made it
    // (a program that ends its Model early, or tests that make one Model
    // after another): every one made stays listed here, never freed.
    static std::mutex madeMutex;
    // Held through a pointer so that no destructor runs on the list at program exit.
    static auto* made = new std::vector<StandInP2PManager*>();
    std::lock_guard<std::mutex> lock(madeMutex);
    made->push_back(new StandInP2PManager());
    return made->back();
  });
}
