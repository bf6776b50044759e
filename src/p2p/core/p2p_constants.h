#pragma once

#include <cstddef>

#include <atomic>
#include <cstdint>

// Fixed values of the tunnel core: command numbers and keys of the
// peer-network protocol, and the timing values. The timings live in one
// process-wide record of atomics; p2p_defaults() restores them, and tests may
// shrink them after init so that no test waits for the real values.

// Commands of the control server (requests, and lines of an event poll).
enum p2p_command : int {
  CMD_REGISTER = 1,
  CMD_CONNECT_REQUEST = 2,
  CMD_CONNECT_INFO = 4,
  CMD_RELAYED_PACKET = 5,
  CMD_TUNNEL_ADDRESS = 6,
  CMD_CONNECTED = 8,
  CMD_DISCONNECT = 9,
  CMD_DISCONNECTED = 10,
  CMD_REREGISTER = 11,
  CMD_STOP = 12,  // unregister (sent), end of session (received)
  CMD_BUSY = 13,
  CMD_EVENT_POLL = 15,
  CMD_REJECTED = 17,
  CMD_CONNECT_ERROR = 18,
  CMD_CONNECT_ACCEPT = 19,
  CMD_READY = 20,
  CMD_PREF_TRY = 22,
  CMD_ASSIST = 52,
};

// Commands of the event channel, and of the notification channel that uses
// the same client.
enum p2p_line_command : int {
  EV_LOGIN = 31,
  EV_KEEPALIVE = 32,
  EV_EVENTS = 33,
  EV_END = 34,
  NOTIFY_LOGIN = 61,
  NOTIFY_KEEPALIVE = 62,
  NOTIFY_EVENTS = 63,
  NOTIFY_END = 64,
};

inline constexpr const char* P2P_CLIENT_VERSION = "3";
inline constexpr const char* P2P_REQUEST_PATH = "/peer/request";
inline constexpr const char* P2P_ASSIST_PATH = "/assist/request";
inline constexpr const char* P2P_TUNNEL_NET = "5.0.0.0";
inline constexpr const char* P2P_CONN_SPEC_SEPARATOR = "#";
// The most decimal digits of a connection number the server hands out.
inline constexpr std::size_t P2P_CONN_NUMBER_DIGITS_MAX = 19;
// Value of the login answer's key that means success.
inline constexpr int P2P_LOGIN_OK = 1;
// Longest line of a poll answer or of the event channel that is acted upon.
inline constexpr std::size_t P2P_LINE_MAX = 8 * 1024;

struct p2p_timings {
  // Event channel.
  std::atomic<int> ev_keepalive_ms{20000};    // keep-alive interval (of reading)
  std::atomic<int> ev_answer_ms{10000};       // the server must answer a keep-alive within this
  std::atomic<int> ev_login_wait_ms{3000};    // wait for a login answer (and any answer line)
  std::atomic<int> ev_reconnect_ms{20000};    // pause after a failed login
  // Control server.
  std::atomic<int> request_timeout_ms{3000};  // one request to the control or assist server
  std::atomic<int> idle_close_ms{10000};      // a channel idle this long is closed
  std::atomic<int> reregister_tries{2};
  std::atomic<int> reregister_pause_ms{2000};  // after a failed request, before each re-register
  // A stop's own exchanges with the control server (its unregister, the
  // close messages of its links) together, unless the program gave up its
  // exchanges (a signal, a failed step): SOCK_AFTER_STOP_MS then.
  std::atomic<int> stop_exchanges_ms{5000};
  std::atomic<int> poll_step_ms{100};         // restored
  // Session threads.
  std::atomic<int> rs_pause_ms{1000};
  std::atomic<int> rs_pause_pending_ms{500};
  std::atomic<int> disconnect_failures{1};
  std::atomic<int> alive_tick_ms{500};
  std::atomic<int> idle_unit_ms{15000};
  std::atomic<int> idle_units{3};
  std::atomic<int> forward_backlog{5};
  // Peer connections (restored).
  std::atomic<int> data_check_unit_ms{600};
  std::atomic<int> data_check_factor{2};
  std::atomic<int> data_check_ms{1200};
  std::atomic<int> connect_ready_ms{8400};
  std::atomic<int> accept_ready_ms{12000};
  std::atomic<int> ready_extra_ms{2500};
  std::atomic<int> busy_tries{8};
  std::atomic<int> busy_step_ms{250};
  std::atomic<int> busy_min_ms{250};
  std::atomic<int> busy_limit{10};
  std::atomic<int> busy_max_ms{14250};
  std::atomic<int> ready_step_ms{100};        // readiness, reverse and retry waits, back-off
  std::atomic<int> reverse_wait_ms{11000};    // an acceptor's wait for the peer's retry or reverse
  std::atomic<int> hello_timeout_ms{3000};    // the accepting end's wait for the peer's hello line
};

// Limits of the per-context options.
inline constexpr int P2P_MIN_CONNECTION_TRIES = 4;
inline constexpr int P2P_DEFAULT_CONNECTION_TRIES = 8;
inline constexpr int P2P_DEFAULT_FIREWALLS = 2;
inline constexpr int P2P_MIN_DATA_NUM = 1;
inline constexpr int P2P_DEFAULT_DATA_NUM = 1;

// The process-wide timing record.
p2p_timings& p2p_timing();
// Restores the values marked "restored" (poll step, data-check values,
// connection readiness and busy back-off values).
void p2p_timing_restore();
