#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_network.h"
#include "p2p/core/peerconn.h"
#include "p2p/manager/p2p_manager_settings.h"
#include "p2p/notify/evmgr.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/p2p_manager.h"

// The peer-to-peer manager over the tunnel core: signs this node in to the
// peer network, learns the user's networks and their members from the
// directory service, keeps the notification channel open while signed in,
// and opens reference-counted tunnel connections to members.
//
// Login and logout. The state moves Idle -> LoggingIn only by
// compare-and-exchange, so one login runs at a time. Every login stores the
// credentials it was given (and the node name made from them) with its state
// check, also when it is refused: userName(), password() and nodeName() give
// those of the last login until a logout clears them; a running login goes
// on with its own. A logout that arrives while a login runs cancels it: the
// start is cut short, the login undoes what it started and finishes with -5.
// A login while signed in answers 0 and only stores the new credentials; one
// while a login or logout runs answers -5 and only stores them. Every failed
// login undoes what it started, and keeps its cause in words (loginError).
// When the core's session ends by itself (the server stopped it),
// sessionStopped is emitted and the session counts as lost: the next login
// tears it down and signs in again instead of answering 0.
//
// Networks and members are held by shared pointers (a member's pointer keeps
// its network alive), so an operation that found a member may use it after a
// logout released the tables. Lock order: m_mutex is only ever held for short
// walks and never while waiting for a member's member_lock or a peer lock;
// closes take the members one by one from a snapshot. A close that finds a
// member's open running closes the peer in the core first (the open then
// returns) and tries again.
//
// Threads: login, logout and relogin on any thread (one manager per
// process: the directory client's configuration and the peer-connection
// module are process-wide); connectPeer, disconnectPeer, isPeerConnected,
// peerAddress, peerAlias on any thread; the core calls back on its own.
// Signals are emitted with no lock of the manager held.
class P2PManagerImpl : public P2PManager {
 public:
  explicit P2PManagerImpl(P2PManagerSettings settings = {});
  // Logs out first when signed in.
  ~P2PManagerImpl() override;
  P2PManagerImpl(const P2PManagerImpl&) = delete;
  P2PManagerImpl& operator=(const P2PManagerImpl&) = delete;

  void login(const char* user, const char* password) override;
  void logout() override;
  void relogin() override;
  bool connectPeer(const char* peer, p2p_conn_info* info) override;
  bool isPeerConnected(const char* peer) override;
  // Closes the connection of every member of that name.
  void disconnectPeer(const char* peer) override;
  // A copy of the peer list taken under the manager's lock.
  std::list<PeerEntry> peers() override;
  std::string peerAddress(const char* peer) override;
  void leaveNetwork(const char* peer) override;
  std::string peerAlias(const char* peer) override;
  std::string userName() override;
  std::string password() override;
  std::string loginError() override;
  std::string logoutError() override;
  std::string peerError(const char* peer) override;
  int state() override;
  void destroy() override;

  // The node name of the last login ("_SUB_" user "_" identifier, or the
  // user alone when the identifier is empty).
  std::string nodeName();
  p2p_context* context() { return m_context; }

  // The longest node name and password the core takes.
  static constexpr std::size_t kMaxCredential = 255;

 private:
  using NetworkPtr = std::shared_ptr<p2p_network>;
  using MemberPtr = std::shared_ptr<p2p_member>;  // shares its network's ownership

  // Serialises opens of the tunnel to one peer name across networks.
  struct PeerLock {
    std::string name;
    std::atomic<std::int32_t> count{0};  // opens of the tunnel since it was last closed
    int users = 0;                       // threads holding or waiting; guarded by m_mutex
    std::mutex mutex;
  };

  // What a login has started, undone in reverse by teardown().
  struct Started {
    bool pnws = false;
    bool peer_module = false;
    bool session = false;
    bool tables = false;
  };

  // ---- login and logout (p2p_manager_impl.cpp) ----
  // 0, or the failure code with its cause in words in *why.
  int runLogin(const std::string& user, const std::string& password, const std::string& node, std::string* why);
  std::string nodeNameFor(const std::string& user) const;
  // "the control server HOST:PORT", as causes name it.
  std::string controlServer() const;
  void storeCredentials(const std::string& user, const std::string& password, const std::string& node);
  bool cancelled() const { return m_cancel.load(std::memory_order_acquire); }
  void applyParameters();
  std::optional<std::string> encodePassword(const std::string& password);
  void teardown();
  static int loginCodeForStart(int result, const std::string& register_error);

  // ---- networks and members (p2p_manager_peers.cpp) ----
  void addNetwork(const NetworkPtr& network, const std::string& user);
  MemberPtr findMember(const std::string& name);
  std::vector<MemberPtr> membersNamed(const std::string& name, bool first_only);
  int acquireConnection(const MemberPtr& member, p2p_conn_info* info);
  int openPeerConnection(const MemberPtr& member, p2p_conn_info* info);
  std::shared_ptr<PeerLock> acquirePeerLock(const std::string& name, bool for_open);
  void releasePeerLock(const std::shared_ptr<PeerLock>& lock);
  // Takes the member's member_lock: with cut_opens, an open holding it is
  // ended by closing the peer in the core, and the lock taken again; without,
  // it waits a bounded time and answers false when the lock stayed taken.
  bool lockMember(const MemberPtr& member, bool cut_opens);
  int closeMember(const MemberPtr& member);
  void onPeerDisconnected(const char* peer);
  void closeAllNetworks();

  // ---- callbacks of the core ----
  static void appPeerClosed(const char* peer, const char* connection, int origin, p2p_context* context, void* owner);
  static void appStopping(int reason, p2p_context* context, void* owner);
  static void appStopped(p2p_context* context, void* owner);
  static void appRegisterError(const char* text, void* owner);
  static int adapterConfigured(const char* address, const char* mask, const char* gateway, int mtu,
                               p2p_adapter* adapter, void* owner);

  P2PManagerSettings m_settings;
  p2p_context* m_context = nullptr;
  p2p_app_ops m_appOps;
  p2p_adapter_ops m_adapterOps{};
  p2p_conn_ops m_connOps;
  peerconn_ops m_peerConnOps;
  evmgr_ops m_notifierOps;
  evmgr* m_notifier = nullptr;  // from a successful login to the next logout
  Started m_started;            // touched only by the thread that owns the login or logout

  // State transitions and the cancel flag change together under m_stateMutex.
  std::mutex m_stateMutex;
  std::atomic<int> m_state{Idle};
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_sessionLost{false};

  // The credentials of the last login, and what went wrong last.
  std::mutex m_credMutex;
  std::string m_user;
  std::string m_nodeName;
  std::string m_password;
  std::string m_loginError;                          // see loginError()
  std::string m_logoutError;                         // see logoutError()
  std::map<std::string, std::string> m_peerErrors;  // see peerError(), by peer

  std::mutex m_registerErrorMutex;
  std::string m_registerError;  // the server's text with a refused registration

  // Guards everything below it.
  std::recursive_mutex m_mutex;
  bool m_tables = false;  // the tables below exist (a login reached them, no logout since)
  std::vector<NetworkPtr> m_networks;
  std::map<std::string, NetworkPtr> m_memberNetworks;  // the first network that lists the name
  std::map<std::string, std::shared_ptr<PeerLock>> m_peerLocks;
  std::list<PeerEntry> m_peers;
};
