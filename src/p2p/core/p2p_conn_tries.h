#pragma once

#include <optional>
#include <string>

struct p2p_context;

// The tries of a peer connection. A connection goes through tries 0 to 7 in
// order; each fixes the transport, whether the peer is reached on the local
// network (direct) and whether the relay (assist server) carries the link:
//
//   try  transport                       direct when                          relayed
//   0    TCP                             "pref_lan_conn_method" set           no
//   1    UDP                             pref_lan set and method type 2       no
//   2    TCP (UDP when method type 2)    "pref_lan_conn_method" not set       no
//   3    TCP                             never                                no
//   4,6  UDP                             never                                yes
//   5,7  TCP                             never                                yes

inline constexpr int P2P_TRY_COUNT = 8;   // a next try of 8 means none is left
inline constexpr int P2P_LAST_TRY = 7;    // kept when asked for by itself

enum p2p_conn_transport : int { P2P_TCP = 0, P2P_UDP = 1 };

struct p2p_try_kind {
  int transport = P2P_TCP;
  bool direct = false;
  bool relayed = false;
  // What the opener is told: 0 internet TCP, 1 internet UDP, 2 local
  // network, 3 internet TCP (second chance), 4 relayed UDP, 5 relayed TCP.
  int method = 0;
};

// The kind of a try (0..7) under the context's options.
p2p_try_kind p2p_try_kind_of(p2p_context* context, int conn_try);

// The next supported try from conn_try on (itself when it is supported): try
// 7 asked for by itself is always kept (a sequence that reaches it by
// stepping from try 6 runs it whatever the mask says); with a proxy in use an open (not a response) skips the
// tries the proxy cannot carry (below 2 becomes 2, 2 and 3 become 4); then
// the tries whose bit is set in "connection_try_mask", or-ed with 0x52 for
// family 1 and 0xA9 for family 2 (family 0: the "connection_method_type"
// option is the family), are passed over. Returns 8 when none is left.
int p2p_next_try(p2p_context* context, int conn_try, bool response, int family);

// The words of a try in the log: "TCP"/"UDP", "LAN"/"WAN"/"relayed",
// "forward"/"reverse".
std::string p2p_try_words(p2p_context* context, int conn_try, int dir);

// A connection spec: what the core hands to the owner for a peer's request
// and takes back in p2p_open_response: connection number, try, direction and
// transport joined by "#".
struct p2p_conn_spec {
  std::string connection;  // decimal digits
  int conn_try = 0;        // 0..7
  int dir = 0;             // 0 or 1
  int transport = 0;       // 0 or 1
};
std::string p2p_conn_spec_text(const p2p_conn_spec& spec);
// Reads a spec; none when a part is missing, not a decimal number, or out of
// its range (a connection number of 1 to 19 digits, try 0..7, direction and
// transport 0 or 1).
std::optional<p2p_conn_spec> p2p_conn_spec_parse(const std::string& text);
