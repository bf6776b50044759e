#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "p2p/p2p_manager.h"

namespace halvio::test {

// A peer-to-peer manager for tests that need the peer network's sign-in to
// succeed at once and never reach a peer (the application's screens against
// the local bed, the Model's sign-in cases). Its login follows a real
// manager's rules: already signed in gives 0 (and stores the new
// credentials), a login or logout running gives -5, both credentials empty
// give -2. It knows no peers: every connectPeer fails, so a device that is
// not on the local network fails its connect.
//
// Threads: login and logout are serialised by one lock, which also guards the
// stored credentials; signals are emitted on the calling thread with no lock
// held. state() is atomic.
class InstantP2PManager : public P2PManager {
 public:
  InstantP2PManager() = default;

  void login(const char* user, const char* password) override;
  void logout() override;
  void relogin() override;
  bool connectPeer(const char* peer, p2p_conn_info* info) override;
  bool isPeerConnected(const char* peer) override;
  void disconnectPeer(const char* peer) override;
  std::list<PeerEntry> peers() override;
  std::string peerAddress(const char* peer) override;
  void leaveNetwork(const char* peer) override;
  std::string peerAlias(const char* peer) override;
  std::string userName() override;
  std::string password() override;
  std::string peerError(const char* peer) override;
  int state() override;
  void destroy() override;

 private:
  std::recursive_mutex m_mutex;  // serialises login/logout; guards the credentials
  std::string m_user;
  std::string m_password;
  std::atomic<int> m_state{Idle};
};

// installInstantP2PManager (instant_p2p_manager_install.h) makes the Model
// create one when it starts.

}  // namespace halvio::test
