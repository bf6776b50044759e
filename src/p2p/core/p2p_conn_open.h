#pragma once

#include <cstdint>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_info.h"  // what the opener learns about a connection that came up
#include "p2p/core/p2p_context.h"

// Opening and closing peer connections. An open announces each try to the
// control server, waits for the server's connect command and for a link
// thread to bring the link into service, and goes through the tries of its
// method family until one succeeds or none is left.

// Opens a connection to peer with the method family (0: the
// "connection_method_type" option, 1 or 2). Blocks for the whole sequence of
// tries, at most the context's open_limit_ms when it has one: no try begins
// after it, and the waits of the one running end at it (a try that timed
// out: -100 or -50). 0 connected over the internet, 1 through the relay, 2 directly on the
// local network; -500 when the session is not running; else the negative
// result of the last try (-1 closed during the open or stopped, -51 refused,
// -52 rejected, -114 busy, -100 nothing tried, ...).
int p2p_open(p2p_context* context, const char* peer, const char* app_data, int family, const p2p_conn_ops* ops,
             void* owner, p2p_conn_info* info);
// Answers a peer's connect request given by its connection spec. Results as
// p2p_open; 51 when the requested try is not supported here; -1 for a spec
// that cannot be read.
int p2p_open_response(p2p_context* context, const char* peer, const char* spec, const p2p_conn_ops* ops,
                      void* owner, p2p_conn_info* info);
// p2p_do_close with disconnect type 0.
int p2p_close(p2p_context* context, const char* peer);
// Closes the connection to peer, telling the server (command 9 with the
// type) when it had a connection number. 0 closed, -1 none, -500 when the
// session is neither running nor stopping.
int p2p_do_close(p2p_context* context, const char* peer, int disconnect_type);
// Copies the peer's tunnel address (room for a dotted IPv4 address, 16
// bytes) once its link is up (status above 13): 0; -1 none yet; -500 when the
// session is not running.
int p2p_get_peer_ip(p2p_context* context, const char* peer, char* out, std::size_t out_size);

// Server commands about connections (2, 4, 5, 8, 10, 13, 17, 18), their
// fields already parsed and passed through the dispatcher's checks. The
// default on_server_command of every new context.
void p2pconn_server_command(p2p_context* context, int command, p2p_list* fields);

// Starts the detached thread that serves one client of the forward port: it
// pairs the client with the acceptor record whose peer the server announced
// at that address, runs the hello exchange and hands the socket over; a client
// from any other address is held until the hello time-out and closed.
void p2pconn_start_forward_client(p2p_context* context, int client_sock, const char* client_addr, int client_port);
