#pragma once

#include <list>
#include <string>

#include <boost/signals2/signal.hpp>

#include "p2p/core/p2p_conn_info.h"

// One member of the user's peer networks as the manager lists it.
struct PeerEntry {
  std::string name;   // the member's node name (a device id)
  std::string alias;  // display alias; never empty once listed
};

// The core model's only handle on the peer-to-peer tunnel. The Model makes one
// (through the factory it is given) when networking starts and never destroys
// it; the object lives until the process ends.
//
// Threads: every operation runs on the caller's thread and every signal is
// emitted synchronously on the thread that raises it: login/logout signals on
// the thread calling login/logout, peerConnecting/peerConnected on the thread
// calling connectPeer, peerDisconnected and sessionStopped possibly on the
// core's own threads. Strings handed to slots are valid only during the
// emission. state() is safe from any thread (atomic).
class P2PManager {
 public:
  enum State { Idle = 0, LoggingIn = 1, LoggedIn = 2, LoggingOut = 3 };

  // Emitted first by every login call, with the user name it stored.
  boost::signals2::signal<void(const char* user)> loginStarted;
  // Emitted exactly once by every login call, before it returns: 0 signed in
  // (also when already signed in), -1 the core failed to start, -2 refused
  // user or both credentials empty, -3 peer-connection module failed, -4 no
  // notification client, -5 a login or logout is running, -6 other refusal,
  // -7 the directory service could not be reached or is not trusted (the
  // user's networks are unknown, so no device could be reached: the session
  // is not kept). loginError() tells why in words.
  boost::signals2::signal<void(int code)> loginFinished;
  // Emitted when logout finds the manager signed in, before the teardown.
  boost::signals2::signal<void()> logoutStarted;
  // Emitted with 0 at the end of such a logout.
  boost::signals2::signal<void(int code)> logoutFinished;
  // The tunnel connection to that member has closed.
  boost::signals2::signal<void(const char* peer)> peerDisconnected;
  // The core's session ended by itself (not through logout).
  boost::signals2::signal<void()> sessionStopped;
  // First and last step of connectPeer.
  boost::signals2::signal<void(const char* peer)> peerConnecting;
  boost::signals2::signal<void(const char* peer, bool ok)> peerConnected;

  virtual ~P2PManager() = default;

  // Signs in to the peer network; a null pointer counts as empty. Blocks for
  // the network exchange; the outcome is the loginFinished code.
  virtual void login(const char* user, const char* password) = 0;
  // Empties the stored credentials; when signed in, tears the session down
  // (logoutStarted ... logoutFinished). Otherwise nothing more.
  virtual void logout() = 0;
  // logout, then login again with the credentials kept before it (when both
  // are non-empty).
  virtual void relogin() = 0;
  // Opens (or counts one more user of) the tunnel connection to the member.
  // info is filled only when a new connection was opened. True when the
  // member has a tunnel connection now.
  virtual bool connectPeer(const char* peer, p2p_conn_info* info) = 0;
  virtual bool isPeerConnected(const char* peer) = 0;
  // Closes the member's connection in every network, whatever its use count.
  virtual void disconnectPeer(const char* peer) = 0;
  // A copy of the members of the user's networks other than this phone.
  virtual std::list<PeerEntry> peers() = 0;
  // The member's dotted IPv4 address inside the tunnel ("5.x.y.z"), empty
  // when it has none.
  virtual std::string peerAddress(const char* peer) = 0;
  // Asks the directory service to remove the signed-in user from that network.
  virtual void leaveNetwork(const char* peer) = 0;
  // Display alias of the member, empty when unknown.
  virtual std::string peerAlias(const char* peer) = 0;
  // Copies of the credentials of the last login; empty before it and after a
  // logout. Copies: a sign-in or sign-out on another thread may replace them.
  virtual std::string userName() = 0;
  virtual std::string password() = 0;
  // Why the last login did not sign in, in words a user understands, naming
  // the service and the cause ("the control server peer.example:443: host not
  // found"); empty after a login that worked and before the first one.
  virtual std::string loginError() { return std::string(); }
  // Whether the peer network took the last sign-out: empty when the control
  // server answered the node's unregister (or there was no session to leave),
  // else what happened, in words, naming the server ("the control server
  // peer.example:443: no whole answer to the sign-out within 0.5 s"). Valid
  // once logout has returned.
  virtual std::string logoutError() { return std::string(); }
  // Why the last connectPeer for this peer failed, in words ("not a member of
  // your peer networks", "no answer from the device"); empty when it worked
  // or was never asked.
  virtual std::string peerError(const char* peer) {
    (void)peer;
    return std::string();
  }
  // A State value.
  virtual int state() = 0;
  // Deletes the object.
  virtual void destroy() = 0;
};
