#pragma once

#include <cstdint>

#include "p2p/core/p2p_network.h"

// The peer-connection module: started at each login, stopped and cleaned up
// at each logout. It would keep notification sessions keyed by network id and
// peer name; nothing in this system opens one, so this build keeps no session
// side at all and its calls are bookkeeping: disconnecting a member empties
// the member's pending list, a changed connection has nobody to tell, and
// stopping finds no session to end.
//
// Threads: every call may come from any thread; the module state has its own
// lock, a member's pending list its own.

// The owner's callbacks. The first would be called with (member, owner) when
// a member's session did not end within 2 s of a disconnect; the others
// belong to sessions. Without sessions none of them is ever called.
struct peerconn_ops {
  void (*on_disconnect_timeout)(p2p_member* member, void* owner) = nullptr;
  int (*on_session_event[4])(void* owner) = {nullptr, nullptr, nullptr, nullptr};
};

// Keeps the callback table (copied) and the owner, clears the stop flag and
// marks the module started. Returns 0; -1 (nothing changes) while another
// owner has it started: the module is process-wide, one owner at a time.
int peerconn_init(const peerconn_ops* ops, void* owner);

// The two ways of stopping, called in this order at logout: A hands the member
// of every remaining session to peerconn_disconnect, B closes every remaining
// session at once. Both set the stop flag.
enum class peerconn_stop_mode { disconnect_members, close_sessions };
void peerconn_stop(peerconn_stop_mode mode);

// Forgets the callback table and the owner; peerconn_init may follow again.
void peerconn_cleanup();

// Frees every block of the member's pending list (under the list's lock).
// Null is ignored.
void peerconn_disconnect(p2p_member* member);

// Tells the session of (network id, peer) that its connection changed; there
// is none, so nothing changes.
void peerconn_send_changed(std::int64_t network_id, const char* peer);

// Whether peerconn_init ran without a peerconn_cleanup since, and whether the
// stop flag is set. For the owner's checks and tests.
bool peerconn_started();
bool peerconn_stopping();
