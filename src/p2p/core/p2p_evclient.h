#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Client of a line server of the peer network: the event server (commands 31
// login, 32 keep-alive, 33 events, 34 end; answer key "event") or, with its
// own numbers, key, host and callbacks, the notification server (61-64,
// "notification"). It logs in, waits for notice lines, sends a keep-alive
// after every keep-alive interval of reading, notices a silent or broken
// connection and reconnects; a failed login waits the reconnect pause.
//
// Threads: one per client. The callbacks run on it. Between lines it sleeps
// in one read until the next keep-alive is due (or its answer), never in
// steps. Stop wakes a blocked connect or read by shutting the socket down
// (only its receiving side while logged in, so that the end line still goes
// out), joins the thread, then the socket is closed.
struct p2p_evclient;
using p2p_evclient_callback = void (*)(p2p_evclient* client);

struct p2p_evclient {
  std::string host;  // this client's host; empty: the process-wide event host at start
  std::atomic<int> port{0};  // 0: the process-wide event port at start (then kept)
  int commands[4] = {31, 32, 33, 34};  // login, keep-alive, events, end
  std::string key = "event";           // key of the login answer
  void* owner = nullptr;
  std::string user;
  std::string password;  // sent with the login when there is no registration string
  std::string register_string;
  std::atomic<bool> stop{true};
  // The reconnect pause sleeps here until its end or the stop (notified
  // under wake_lock after stop is set).
  std::mutex wake_lock;
  std::condition_variable wake;
  std::thread thread;
  std::atomic<bool> logged_in{false};
  std::mutex fd_lock;  // guards fd against the stopping thread
  int fd = -1;
  p2p_evclient_callback on_login = nullptr;
  p2p_evclient_callback on_keepalive = nullptr;
  p2p_evclient_callback on_logout = nullptr;
  p2p_evclient_callback on_events = nullptr;
  p2p_evclient_callback on_end = nullptr;
};

// Lines are built in this many bytes; a longer line is not sent.
inline constexpr std::size_t P2P_EVCLIENT_LINE_MAX = 512;

p2p_evclient* p2p_evclient_new();
// Stops the client when it runs, then frees it. Null is ignored.
void p2p_evclient_free(p2p_evclient* client);
// "server_evmgr" replaces the client's host; "port_evmgr" sets its port.
// Returns 0; -1 for any other name (nothing changes).
int p2p_evclient_set_str(p2p_evclient* client, const char* name, const char* value);
int p2p_evclient_set_int(p2p_evclient* client, const char* name, int value);
// Takes the process-wide host and port where unset, copies the texts given
// (null: none), starts the thread. 0, or -1 when it is running already or
// the thread cannot be made.
int p2p_evclient_start(p2p_evclient* client, const char* user, const char* password, const char* register_string);
// Sets stop, wakes and joins the thread (an end line goes out when logged
// in), frees the texts and the host; the port stays.
void p2p_evclient_stop(p2p_evclient* client);
// The line the client sends for a command (without line end); empty when it
// does not fit in P2P_EVCLIENT_LINE_MAX. Exposed for tests.
std::string p2p_evclient_line(const p2p_evclient* client, int command);
// The login answer's verdict: 1 when the key's value, read by its leading
// digits, is 1. Exposed for the fuzz target.
bool p2p_evclient_login_accepted(const p2p_evclient* client, const std::string& line);
// The command number of a received line, -1 without one.
int p2p_evclient_line_command(const std::string& line);
