#pragma once

#include <cstdint>

// What the tunnel core reports about a peer connection it has just opened. The
// core fills it for the opener; the Model reads only `method` (4 and 5: the
// connection goes through the relay server). Fixed-size text fields are
// zero-terminated.
struct p2p_conn_info {
  char peer[255];          // the peer's node name
  char peer_ip[48];        // the peer's address inside the tunnel
  char peer_addr[48];      // the peer's outside address (its LAN address when reported as local)
  std::int32_t conn_try;   // number of the connection try that succeeded
  std::int32_t conn_type;  // 0 TCP, 1 UDP
  std::int32_t dir;        // direction of the try
  std::int32_t method;     // the try's method word, 0..5 (2 when reported as local); 4 and 5 are relayed
  std::int32_t setup_role;
  std::int32_t setup_role_again;
  std::int32_t enc_type;   // cipher id, 0 none
  char connect_as[256];    // the name this end gave the peer
  std::int32_t version;    // the peer's protocol version
};
