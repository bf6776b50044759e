#pragma once

#include <string>

#include "p2p/core/p2p_context.h"

struct p2p_adapter_ops;

// One sign-in of this node to the peer-network control server on a context:
// registration, the event channel, the virtual adapter with the tunnel
// address the server assigns, the packet router, the event-channel client and
// the session's own threads (event polling, idle-link close, the forward-port
// acceptor when configured). A stop undoes exactly the steps a start reached.

// Context states.
enum p2p_session_state : int {
  P2P_STATE_IDLE = 0,
  P2P_STATE_STARTING = 1,
  P2P_STATE_RUNNING = 2,
  P2P_STATE_START_FAILED = 3,
  P2P_STATE_START_ABORTED = 4,
  P2P_STATE_STOPPING = 5,
};

// Starts the session on the caller's thread. password is in plain text and
// encoded here; username is the node name. 0 when running, else the code of
// the stage that failed (-2 unresolved server, -3 registration refused, ...),
// -1 when a stop aborted it, -50 when already starting or running.
int p2p_start(p2p_context* context, const char* username, const char* password, const p2p_app_ops* app_ops,
              void* app_owner, const p2p_adapter_ops* adapter_ops, void* adapter_owner);
// Why the last start failed, in words for the user: "host not found",
// "connection refused", "no answer (time-out)", "refused the sign-in: TEXT",
// ...; empty after a start that worked (or none yet). Any thread.
std::string p2p_start_failure(p2p_context* context);
// Records the cause of a failing step of a start (the first one noted since
// the start began is kept; later ones are consequences). Ignored outside a
// start.
void p2p_note_start_failure(p2p_context* context, const std::string& cause);
// Why the last stop's sign-out (the unregister, command 12) was not taken by
// the control server, in words ("no whole answer to the sign-out within
// 0.5 s", "the sign-out was not sent: ..."); empty when the server answered
// it, or when the stopped session had never registered. Any thread.
std::string p2p_sign_out_failure(p2p_context* context);
// p2p_do_stop with reason 0.
void p2p_stop(p2p_context* context);
// Stops whatever runs (reason 0 owner, -1 failed start, 1 ended by the
// server); only logs when idle.
void p2p_do_stop(p2p_context* context, int reason);
// Copies the session's tunnel address (dotted, at least 16 bytes of room):
// 0, or -1 when there is none.
int p2p_get_my_ip(p2p_context* context, char* out, std::size_t out_size);
