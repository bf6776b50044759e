#pragma once

#include <array>
#include <cstdint>
#include <string>

// Process-wide parameters of the tunnel core, shared by every context and
// read from several threads: numbers are atomics, texts are read as copies
// under a lock.
//
// Host names are settings: their defaults below are the service's endpoints,
// and the owner (or a test bed) sets them before each start.
inline constexpr const char* P2P_DEFAULT_CONTROL_HOST = "peer.halvio.net";
inline constexpr const char* P2P_DEFAULT_EVENT_HOST = "events.halvio.net";
inline constexpr int P2P_DEFAULT_PEER_PORT = 443;
inline constexpr int P2P_STRICT_PEER_PORT = 80;
inline constexpr int P2P_DEFAULT_EVENT_PORT = 8100;

// The key every node of the peer network wraps its link session keys with:
// 32 bytes, set as "enc_wrap_key" (64 hexadecimal digits). A secret: never
// logged.
inline constexpr const char* P2P_DEFAULT_WRAP_KEY =
    "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
using p2p_wrap_key = std::array<std::uint8_t, 32>;

// Sets a process-wide parameter. Returns 0; -1 for a name no setter knows
// (nothing changes then). A null name does nothing and returns 0.
// Texts: "base_dir", "server_host", "peer_host", "event_host", "proxy_host",
// "proxy_user", "proxy_password", "server_evmgr", "enc_wrap_key" (exactly 64
// hexadecimal digits, else -1 and no change). Numbers: "debug",
// "strict_connection", "peer_port", "event_port", "proxy_type", "proxy_port",
// "port_evmgr". Every call logs "Setting parameter" with the name and the
// value, secrets masked.
int p2p_set_param_str(const char* name, const char* value);
int p2p_set_param_int(const char* name, int value);

// The defaults routine: control host and its Host-header copy, port 443,
// strict mode off, the restored timings, event host and port 8100, the
// default wrapping key.
void p2p_params_defaults();

std::string p2p_param_control_host();
std::string p2p_param_host_header();
std::string p2p_param_event_host();
int p2p_param_peer_port();
int p2p_param_event_port();
bool p2p_param_strict();
bool p2p_param_proxy_user_given();
p2p_wrap_key p2p_param_wrap_key();
// The process-wide copy of the session's tunnel address (empty: none).
std::string p2p_param_tunnel_address();
void p2p_param_set_tunnel_address(const std::string& address);
