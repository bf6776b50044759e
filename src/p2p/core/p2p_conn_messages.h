#pragma once

#include <string>

#include "p2p/core/p2p_conn.h"

// The messages a peer connection sends to the control server and the assist
// server. All are key/value lines that start with the common part: command,
// register, connection, conn_try, conn_dir, username, peer.

// The common part for a record (its fields read under status_lock).
std::string p2pconn_message_head(p2pconn* record, int command);
// The connect request (2) or accept (19) on the try's own socket to the server
// (TCP: an HTTP POST; UDP: one datagram to the server's address). 0 with
// nconn, version and connect_as taken from the answer; -51 when the server
// refused ("connection_error" 1); -1 for no answer, another error or an answer
// without a usable "connection".
int p2pconn_send_connect(p2pconn* record, int server_sock, int command);
// The assist request (52) on the link socket, already joined to the relay:
// 1 when the relay answers "assist" 1, else -1.
int p2pconn_assist(p2pconn* record);
// A connection message on the control channel whose answer is not used: busy
// (13), connect error (18, error_str), disconnect (9, disconnect_type),
// listening (20; then status 9).
void p2pconn_send_busy(p2pconn* record);
void p2pconn_send_connect_error(p2pconn* record, int code);
void p2pconn_send_disconnect(p2pconn* record, int type);
void p2pconn_send_listening(p2pconn* record);
// The connected message (8): true when the server answered.
bool p2pconn_send_connected(p2pconn* record);
