#pragma once

#include <netinet/in.h>

#include <string>

#include "p2p/core/p2p_conn.h"

// The link threads of a peer connection: the connect thread (link role 0)
// and the accept thread (link role 1) that the server's connect command
// starts, and the probes of a UDP link. Each thread ends after recording its
// error, or when the link it brought into service ends.

void p2pconn_connect_thread(p2pconn* record);
void p2pconn_accept_thread(p2pconn* record);

// Probe of a UDP link: the keep-alive pattern 0xFF 0xFF in one datagram.
bool p2pconn_udp_probe(p2pconn* record);
// Waits up to timeout_ms for a probe (bare or framed) on the record's socket;
// other datagrams are dropped. With from, only a probe from an address the
// server announced for the peer counts, and its sender is stored there.
bool p2pconn_udp_wait_probe(p2pconn* record, int timeout_ms, sockaddr_in* from);
// The three 0xFF bytes that open a way through the peer's firewall, sent
// from the record's socket to the peer's address and port.
void p2pconn_punch(p2pconn* record);
// The address is one the server announced for the record's peer (the
// peer's, its local-network address, or the relay's).
bool p2pconn_announced(p2pconn* record, const std::string& address);
