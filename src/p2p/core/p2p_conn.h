#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/p2p_conn_tries.h"

// A peer connection's record: one per peer, owned by the context's list of
// connections. Phase, status and the error are guarded by status_lock; the
// flags are atomics that one thread sets and others poll; conn_ops and owner
// are guarded by ops_lock.

struct p2p_context;
struct p2p_cipher;
struct pproute;

// The opener's callbacks, each receiving the opener's owner last. Unset
// entries are not called.
struct p2p_conn_ops {
  void (*on_opening)(const char* peer, void* owner) = nullptr;
  void (*on_setup)(const char* peer, int role_code, void* owner) = nullptr;  // 7 requester, 8 acceptor
  void (*on_status)(const char* peer, void* owner) = nullptr;
  void (*on_connected)(const char* peer, void* owner) = nullptr;
  void (*on_error)(const char* peer, int zero, int code, const char* text, void* owner) = nullptr;
  void (*unused5)() = nullptr;
  void (*unused6)() = nullptr;
  void (*on_link_up)(const char* peer, const char* peer_ip, void* owner) = nullptr;
};

enum p2p_conn_phase : int {
  P2P_PHASE_INITIAL = 0,
  P2P_PHASE_OPENING = 1,
  P2P_PHASE_REQUESTED = 2,
  P2P_PHASE_READY = 3,
  P2P_PHASE_CONNECTED = 4,
};

enum p2p_setup_role : int { P2P_REQUESTER = 0, P2P_ACCEPTOR = 1 };

// Error codes recorded on a record (an open returns them negated).
enum p2p_conn_error : int {
  P2P_ERR_NO_CONNECT_COMMAND = 50,
  P2P_ERR_REFUSED = 51,
  P2P_ERR_REJECTED = 52,
  P2P_ERR_LINK_TIMEOUT = 100,
  P2P_ERR_CONNECT_PEER = 105,
  P2P_ERR_ACCEPT_PEER = 106,
  P2P_ERR_ROUTE = 111,
  P2P_ERR_PORTS = 112,
  P2P_ERR_BUSY = 114,
  P2P_ERR_SERVER_SILENT = 117,
  P2P_ERR_DATA_CHECK = 118,
  P2P_ERR_NO_PROBE_CONNECT = 119,
  P2P_ERR_NO_PROBE_ACCEPT = 120,
  P2P_ERR_UDP_CONNECT = 121,
  P2P_ERR_REQUEST = 122,
  P2P_ERR_HELLO = 129,
  P2P_ERR_ASSIST = 136,
  P2P_ERR_BUSY_WAIT = 137,
  P2P_ERR_ASSIST_UDP = 138,
  // Encryption is on and no cipher was agreed for a UDP try (this end never
  // offers the running cipher 2 there): the try ends without carrying data in
  // plain, the reverse run is left out (it would agree on nothing either) and
  // the open goes on with the next try, where TCP offers cipher 2.
  P2P_ERR_NO_CIPHER = 139,
  P2P_ERR_REVERSE = 150,
  P2P_ERR_RETRY = 151,
  P2P_ERR_SERVER_CONNECT_ERROR = 200,
};

struct p2pconn {
  p2p_context* context = nullptr;
  std::mutex use_lock;      // lock kind 0
  std::mutex thread_lock;   // lock kind 1
  std::mutex setup_lock;    // lock kind 2
  std::recursive_mutex status_lock;
  std::mutex ops_lock;

  const p2p_conn_ops* conn_ops = nullptr;  // guarded by ops_lock
  void* owner = nullptr;                   // guarded by ops_lock

  // Guarded by status_lock.
  int phase = P2P_PHASE_INITIAL;
  int status = 0;
  int wait_ms = 0;
  bool error = false;
  int error_code = -2;
  std::string error_text;

  int setup_role = P2P_REQUESTER;
  std::atomic<int> role{-1};
  std::atomic<bool> closing{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> waiting_busy{false};
  std::atomic<bool> reverse{false};
  std::atomic<bool> retry{false};
  std::atomic<int> recvd_try{0};
  std::atomic<int> recvd_dir{0};

  // Encryption of the link. enc_state and enc_type are written under
  // status_lock by the connect command before a link thread starts; the keys
  // and wrap_engine belong to the thread doing the hello exchange, send_engine
  // is used under send_lock, recv_engine by the link's one reader. The release
  // closes the engines and wipes the keys once every user has ended.
  int enc_state = 0;  // 0 off, 1 wanted, 3 own session key made, 4 cipher chosen / peer key unwrapped
  int enc_type = 0;
  std::atomic<bool> enc_active{false};
  p2p_cipher* wrap_engine = nullptr;
  p2p_cipher* send_engine = nullptr;
  p2p_cipher* recv_engine = nullptr;
  std::vector<std::uint8_t> my_key;
  std::vector<std::uint8_t> peer_key;
  std::uint32_t key_len = 0;
  std::vector<std::uint8_t> my_key_wrapped;

  // The link. sock is swapped by the link threads and shut down by release
  // and the stop, so it is an atomic; the addresses below are written by the
  // connect command before it starts a link thread, under status_lock.
  std::atomic<int> sock{-1};
  std::string my_addr;
  int my_port = -1;
  std::string seen_addr;
  int listen_port = 0;
  std::string peer_addr;
  int peer_port = 0;
  std::string direct_addr;
  std::string peer_ip;
  std::string peer_mac;  // from the peer's hello line; guarded by status_lock
  // The router's route of the peer, once the link is in service; removed
  // (its thread joined) by the release before anything else of the link goes.
  std::atomic<pproute*> route{nullptr};
  // Serialises every write to sock once the link is up (router read thread,
  // keep-alive loop, probes) and the final status 16 check.
  std::mutex send_lock;
  // The start of a frame that the last read of a TCP link cut off; touched
  // only by the link's reader.
  std::vector<std::uint8_t> partial;
  std::thread connect_thread;  // started and joined under thread_lock
  std::thread accept_thread;
  std::atomic<bool> connected_reported{false};
  std::atomic<bool> accepted{false};
  // When (mono_ms()) the link last sent and last received anything: the
  // sender and the reader set them, and the keep-alive and the session's
  // idle check wait until the link has been silent for their time. The
  // receive idle time counts from the link's coming into service (status 16)
  // at the earliest.
  std::atomic<std::int64_t> last_send_ms{0};
  std::atomic<std::int64_t> last_recv_ms{0};
  int busy_count = 0;  // busy answers of the current try (the try's own)

  std::string my_name;
  std::string connect_as;
  std::string peer;
  std::string nconn;     // the connection number the server gave; empty before
  std::string app_data;  // at most 255 characters
  int conn_type = P2P_TCP;
  int conn_try = 0;
  int dir = 0;
  bool direct = false;
  bool assisted = false;
  int version = 3;
};

// Records a status. Statuses only rise: a lower one is ignored. Status 7
// also resets the wait and enters phase 3, status 16 phase 4. Each change
// calls on_status (and on_connected at 16) under ops_lock.
void p2pconn_set_status(p2pconn* record, int status);
// Records the first error (code and a copy of the text); ignored when the
// record is closing or has an error already. Calls on_error under ops_lock.
void p2pconn_set_error(p2pconn* record, int code, const char* text);
// The record's lock of a kind (0 use_lock, 1 thread_lock, 2 setup_lock).
std::mutex& p2pconn_lock_of(p2pconn* record, int kind);
// Any of error, closing, busy, reverse, retry.
bool p2pconn_failed(p2pconn* record);
// Waiting for the server or the link: not failed, phase 2 or 3, but not
// phase 2 with status 0 (a busy back-off).
bool p2pconn_pending(p2pconn* record);
// Status 1 to 5: the try is between its ports and the server's connect command.
bool p2pconn_negotiating(p2pconn* record);
// A connect error from the server is taken: not failed and phase 2 or 3.
bool p2pconn_accepts_error(p2pconn* record);
// The record is the one a server command names (read under status_lock): its connection number is the
// text connection, and conn_try / dir, when given (not null), equal the
// record's. Texts from the server must be plain decimal numbers to match.
bool p2pconn_matches(p2pconn* record, const char* connection, const char* conn_try, const char* dir);
