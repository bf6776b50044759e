#pragma once

#include "p2p/core/p2p_context.h"

// Internal to the session's start and stop.

// Undoes what the start reached (start_stage), calls on_stopping(reason) first
// and, for a reason of 0 or more, on_stopped last; leaves the context idle.
// The caller holds state_lock.
void p2p_session_teardown(p2p_context* context, int reason);
// The installed layer table when the context has the layer (not null), else
// null: the session then passes that layer's steps through.
const p2p_layer_ops* p2p_session_layers(const void* layer);

// The threads a running session keeps. Each ends soon after the context's
// stopping flag is set.

// Polls the control server for events while the event channel announces
// some, an open is pending or the event-channel client is logged out, and
// hands each line of an answer to the dispatcher in order. Reports the
// server's loss and return to the owner; closes idle channels.
void p2p_rs_handler(p2p_context* context);
// Advances the receive idle time of every connected peer connection by one
// tick and closes those idle for the limit, telling the owner (origin 1).
void p2p_alive_handler(p2p_context* context);
// Accepts peers on the forward port and hands each client to the peer
// connections. Ends when the stop shuts the listening socket down.
void p2p_forward_acceptor(p2p_context* context);

// The server ended the session: sets stopping and runs p2p_do_stop with the
// reason on a thread of its own, so that the dispatcher never waits for the
// stop that joins it. A second request while one is on its way is dropped.
void p2p_async_stop(p2p_context* context, int reason);
// Waits for an earlier asynchronous stop to return (not when called on its
// own thread, from inside one of its callbacks).
void p2p_join_async_stop(p2p_context* context);
