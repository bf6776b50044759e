#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_options.h"

struct p2p_context;
struct p2p_evclient;
struct p2p_list;
struct p2pconn;
struct p2p_adapter_ops;

// The layers below the core that live elsewhere (the virtual adapter over the
// user-space stack, and the packet router) plug in here: the process installs
// their table once, before p2p_init (p2p_install_layers in p2p_layers.h
// installs the real ones). Without a table the context is built without
// adapter and router (stages 5 and 10-11 are then passed through), and a
// session passes the adapter's and the router's steps through as well.
struct p2p_layer_ops {
  void* (*adapter_new)(p2p_context* context);
  void (*adapter_free)(void* adapter);
  // Sets the interface's address and mask; 0 or negative.
  int (*adapter_configure)(void* adapter, const char* ip, const char* mask);
  void* (*router_new)(p2p_context* context);
  void (*router_free)(void* router);
  void (*router_set_rule_mode)(void* router, int on);
  // What a session drives. Opens the interface (up) and calls the owner's
  // on_adapter_opened: 0 or negative. ops is a p2p_adapter_ops table.
  int (*adapter_open)(void* adapter, const p2p_adapter_ops* ops, void* owner) = nullptr;
  // Marks the adapter closed: a read waiting for a frame returns.
  void (*adapter_mark_closed)(void* adapter) = nullptr;
  // Interface down, on_adapter_closed, the owner's table forgotten.
  void (*adapter_close)(void* adapter) = nullptr;
  // Starts the router's read thread on the adapter: 0 or negative.
  int (*router_start)(void* router, void* adapter) = nullptr;
  // Asks the read thread to end; router_destroy removes every route and
  // joins it. The router can be started again afterwards.
  void (*router_stop)(void* router) = nullptr;
  void (*router_destroy)(void* router) = nullptr;
};
void p2p_set_layers(const p2p_layer_ops* layers);
const p2p_layer_ops* p2p_layers();

// What the session layer (start and stop, peer connections) receives from the
// control protocol and its dispatcher. Unset entries are not called.
struct p2p_session_hooks {
  void* owner = nullptr;
  // The server refused a registration; text is its reason.
  void (*on_register_error)(void* owner, const char* text) = nullptr;
  // A server command for a peer connection (2, 4, 5, 8, 10, 13, 17, 18) whose
  // fields passed the checks; fields is a list of kv_pair, valid for the call.
  void (*on_server_command)(p2p_context* context, int command, p2p_list* fields) = nullptr;
  // The server ended the session (command 12): stop asynchronously.
  void (*async_stop)(p2p_context* context, int reason) = nullptr;
};

// The session owner's table (p2p_start): unset entries are not called; owner
// is the context's app_owner. Texts are valid only during the call.
struct p2p_app_ops {
  void (*reserved0)() = nullptr;
  // A peer asks for a connection: spec is its connection spec; the owner may
  // answer with p2p_open_response. app_data may be null.
  void (*on_incoming_open)(const char* peer, const char* spec, int minus_one, const char* app_data,
                           p2p_context* context, void* owner) = nullptr;
  // Before and after the core closes a peer connection on its own: origin 1
  // when the link was idle, 0 when the server reported it disconnected
  // (on_peer_closed only when the close succeeded).
  void (*on_peer_closing)(const char* peer, const char* connection, int origin, p2p_context* context,
                          void* owner) = nullptr;
  void (*on_peer_closed)(const char* peer, const char* connection, int origin, p2p_context* context,
                         void* owner) = nullptr;
  // An event poll failed while the server counted as connected, and the first
  // poll that succeeded after that.
  void (*on_server_disconnected)(p2p_context* context, void* owner) = nullptr;
  void (*on_server_connected)(p2p_context* context, void* owner) = nullptr;
  // At the beginning of every stop (reason 0 owner, -1 failed or aborted
  // start, 1 ended by the server), and at the end of a stop with reason >= 0.
  void (*on_stopping)(int reason, p2p_context* context, void* owner) = nullptr;
  void (*on_stopped)(p2p_context* context, void* owner) = nullptr;
  // The control server refused a registration with this text.
  void (*on_register_error)(const char* text, void* owner) = nullptr;
};

// Where a link joined to the peer goes next: the hello exchange and the
// bringing into service of the data path. Unset entries fail the hello and
// end the link at once.
struct p2p_link_ops {
  void* owner = nullptr;
  // The hello exchange on sock (joined to the peer or the relay) for the
  // record, as the connecting (link role 0) or accepting side (1) over the
  // transport (P2P_TCP, P2P_UDP), with the peer's address and port. The
  // exchange checks that the peer's hello names this record. True on success.
  bool (*hello)(p2pconn* record, int sock, int link_role, int transport, const char* peer_addr, int peer_port,
                void* owner) = nullptr;
  // Runs the link in service; returns when it ends (the record failed or closes).
  void (*in_service)(p2pconn* record, void* owner) = nullptr;
};

enum p2p_channel_id : int { P2P_CONTROL_CHANNEL = 0, P2P_EVENT_CHANNEL = 1 };

// The core's context. Fields read by several threads are atomics or are
// guarded by the lock named next to them.
struct p2p_context {
  std::atomic<std::int32_t> init_stage{0};
  std::string username;
  std::string password;  // SHA-1 of the password as 40 hexadecimal digits; never logged
  p2p_session_hooks hooks;
  p2p_options options;
  void* adapter = nullptr;
  void* filter = nullptr;
  engine_registry engines;
  void* router = nullptr;
  p2p_evclient* event_client = nullptr;
  std::string server_addr;  // dotted address of the control server, resolved at start

  // The two channels to the control server.
  std::atomic<int> control_fd{-1};
  std::atomic<int> event_fd{-1};
  std::atomic<bool> control_open{false};
  std::atomic<bool> event_open{false};
  std::atomic<std::int64_t> control_time{0};  // monotonic ms of the last good exchange
  std::atomic<std::int64_t> event_time{0};
  std::recursive_mutex control_lock;
  std::recursive_mutex event_lock;
  // The time one whole exchange with the control server may take (connect,
  // request and reply): the owner's limit; 0: p2p_timing().request_timeout_ms.
  std::atomic<int> request_limit_ms{0};
  // The longest one p2p_open may take as a whole, all its tries included:
  // the owner's limit; 0: none of its own (the tries' own waits add up).
  std::atomic<int> open_limit_ms{0};
  // While stopping: the moment (mono_ms) by which the stop's own exchanges
  // with the control server (its unregister, its close messages) are over,
  // set by the first of them; -1 until then and from each start on.
  std::atomic<std::int64_t> stop_exchanges_end{-1};

  std::atomic<int> forward_fd{-1};
  std::mutex ip_lock;  // guards my_ip, my_mask, my_net
  std::string my_ip;
  std::string my_mask;
  std::string my_net;

  std::atomic<bool> stopping{false};
  std::recursive_mutex local_addr_lock;  // guards local_addr
  std::string local_addr;
  std::recursive_mutex open_lock;
  std::mutex pending_lock;
  std::int32_t pending_opens = 0;  // guarded by pending_lock

  std::atomic<bool> events_inactive{true};
  std::atomic<bool> events_available{false};
  std::mutex regstr_lock;  // guards regstr
  std::string regstr;      // never logged

  std::recursive_mutex state_lock;
  std::atomic<std::int32_t> state{0};
  std::mutex failure_lock;     // guards start_failure and sign_out_failure
  std::string start_failure;   // why the last start failed, in words (p2p_start_failure)
  bool starting_noted = false;  // a cause was noted since the start began; guarded by failure_lock
  std::string sign_out_failure;  // why the last stop's unregister was not taken (p2p_sign_out_failure)
  std::atomic<std::int32_t> stop_reason{0};  // of the stop that runs (p2p_do_stop's reason)
  std::atomic<std::int32_t> start_stage{-1};
  std::atomic<bool> forward_running{false};
  std::atomic<bool> server_connected{false};

  // The session's own threads: started by p2p_start, joined by the stop.
  std::thread rs_thread;
  std::thread alive_thread;
  std::thread forward_thread;
  // The stop the server asks for (command 12) runs on a thread of its own,
  // joined by the next start or by p2p_destroy.
  std::mutex async_stop_lock;
  std::thread async_stop_thread;            // guarded by async_stop_lock
  std::atomic<bool> async_stop_done{true};  // its stop has returned

  // Peer connections: the records by peer (conn_lock is taken before any
  // record lock and never waited on while holding one).
  std::recursive_mutex conn_lock;
  std::vector<p2pconn*> conns;  // guarded by conn_lock
  const p2p_app_ops* app_ops = nullptr;
  void* app_owner = nullptr;
  p2p_link_ops link_ops;
  // Detached threads (open requests, forward-port clients) and the client
  // sockets they work on, so that a stop can shut the sockets down and wait.
  std::mutex detached_lock;
  std::condition_variable detached_done;
  int detached_threads = 0;       // guarded by detached_lock
  std::vector<int> client_socks;  // guarded by detached_lock

  // The session's threads that have nothing to do (the event poller, the
  // idle-link closer, each link's keep-alive) wait here until their next due
  // time; whoever changes what they wait for wakes them (p2p_wake). The lock
  // is a leaf: nothing else is taken under it.
  std::mutex wake_lock;
  std::condition_variable wake;
  std::uint64_t wakes = 0;  // guarded by wake_lock
};

// Wakes every thread waiting in p2p_wait_for_wake on the context: called
// after a change such a wait may be waiting for (stopping, a record closing
// or failing, a link coming into service, events announced, an open
// pending). Safe under any other lock.
void p2p_wake(p2p_context* context);
// How many wakes the context has had: read it before looking at what to wait
// for, and hand it to p2p_wait_for_wake.
std::uint64_t p2p_wake_count(p2p_context* context);
// Waits until a wake comes after the count seen (at once when one came
// already) or the mono_ms() time until passes (< 0: no time): a thread with
// nothing to do does not wake in between. The caller then looks again.
void p2p_wait_for_wake(p2p_context* context, std::uint64_t seen, std::int64_t until);

// A new context, not initialised. Free it with delete after p2p_destroy.
p2p_context* p2p_new();
// Builds the context: log, defaults, utilities, options, adapter, engines,
// router, event-channel client. Returns 0.
int p2p_init(p2p_context* context);
// Releases what p2p_init built, by the stage it reached; then init_stage is -1.
// A session still running is stopped first (p2p_stop: the owner's
// on_stopping and on_stopped are called).
void p2p_destroy(p2p_context* context);

// Stores the user name and the password's encoding (encoder engine 0).
// Returns 0, or -1 when the encoder is missing or fails.
int p2p_set_credentials(p2p_context* context, const char* username, const char* password);
// A copy of the registration string (empty before registration).
std::string p2p_regstr(p2p_context* context);

