#pragma once

#include <functional>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_context.h"

// The context's table of peer connections (context->conns under conn_lock)
// and the lifetime of its records.
//
// Lock order: conn_lock first, then a record's lock is only tried; when it is
// busy conn_lock is released and the lookup repeated 10 ms later, so no thread
// waits for a record lock while holding conn_lock. A record is freed only by
// p2pconn_destroy, which holds its use_lock and, through p2pconn_release,
// waits for every holder of its thread_lock and setup_lock to let go.

// The record of the peer (name compared without regard to case) with its lock
// of the kind (0 use_lock, 1 thread_lock, 2 setup_lock) held, or null. With
// keep_list_lock the caller also holds conn_lock when a record came back.
p2pconn* p2pconn_find_lock(p2p_context* context, const char* peer, bool keep_list_lock, int kind);
void p2pconn_unlock(p2pconn* record, int kind);
// Marks the peer's record closing, waits for its use_lock, takes it out of the
// table, releases and frees it. 0, or -1 when there is none.
int p2pconn_destroy(p2p_context* context, const char* peer);
// Releases what a record holds: shuts its socket down, joins its link
// threads, removes its route (joining the route's thread), closes the socket,
// closes its ciphers and wipes its keys, waits for a request in progress,
// clears addresses and texts.
// The record must be closing (its threads end when they see it).
void p2pconn_release(p2pconn* record);

// Starts a detached thread that the stop waits for. Throws std::system_error
// (and counts nothing) when no thread can be made.
void p2p_start_detached(p2p_context* context, std::function<void()> body);
// A client socket of a detached thread: the stop shuts it down.
void p2p_track_client_sock(p2p_context* context, int sock);
void p2p_untrack_client_sock(p2p_context* context, int sock);
// The number of detached threads still running.
int p2p_detached_count(p2p_context* context);

// Ends every peer connection: sets stopping, shuts down every record's and
// client's socket (so no thread stays blocked on a read), destroys every
// record and waits for the detached threads to end.
void p2pconn_stop_all(p2p_context* context);
