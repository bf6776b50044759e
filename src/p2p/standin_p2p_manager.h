#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "p2p/p2p_manager.h"

// The peer-to-peer manager of a run without the peer-network services (the
// programs without their --peer-* options, the application's tests): the
// tunnel's manager would find no service to sign in to, and devices leave
// their signed-out state only after a manager's login gave 0. Its login
// succeeds at once (the rules of a real manager kept: already signed in gives
// 0, a login or logout running gives -5, both credentials empty give -2), so
// devices leave the signed-out state and those on the local network connect.
// It knows no peers: every connectPeer fails (logged with the reason), so a
// device that is not on the local network fails its connect.
//
// Threads: login and logout are serialised by one lock, which also guards the
// stored credentials; signals are emitted on the calling thread with no lock
// held. userName() and password() return references to the stored strings,
// valid until the next login or logout. state() is atomic.
class StandInP2PManager : public P2PManager {
 public:
  StandInP2PManager() = default;

  void login(const char* user, const char* password) override;
  void logout() override;
  void relogin() override;
  bool connectPeer(const char* peer, p2p_conn_info* info) override;
  bool isPeerConnected(const char* peer) override;
  void disconnectPeer(const char* peer) override;
  std::list<PeerEntry>& peers() override;
  std::string peerAddress(const char* peer) override;
  void leaveNetwork(const char* peer) override;
  std::string peerAlias(const char* peer) override;
  const std::string& userName() override;
  const std::string& password() override;
  int state() override;
  void destroy() override;

 private:
  std::recursive_mutex m_mutex;  // serialises login/logout; guards the credentials
  std::string m_user;
  std::string m_password;
  std::list<PeerEntry> m_peers;  // always empty
  std::atomic<int> m_state{Idle};
};

// Makes the Model create a StandInP2PManager when networking starts.
void installStandInP2PManager();
