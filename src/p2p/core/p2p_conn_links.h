#pragma once

#include <netinet/in.h>

#include <string>

#include "p2p/core/p2p_conn.h"

// The link threads of a peer connection: the connect thread (link role 0)
// and the accept thread (link role 1) that the server's connect command
// starts. Each thread ends after recording its
// error, or when the link it brought into service ends.

void p2pconn_connect_thread(p2pconn* record);
void p2pconn_accept_thread(p2pconn* record);

// The probes of a UDP link are the data path's (p2p_data_path.h).
// The three 0xFF bytes that open a way through the peer's firewall, sent
// from the record's socket to the peer's address and port.
void p2pconn_punch(p2pconn* record);
// The address is one the server announced for the record's peer (the
// peer's, its local-network address, or the relay's).
bool p2pconn_announced(p2pconn* record, const std::string& address);
