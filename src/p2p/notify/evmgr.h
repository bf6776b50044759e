#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/core/p2p_evclient.h"

// Client of the notification server: the event-channel client with the
// notification numbers (61 login, 62 keep-alive, 63 notification, 64 end) and
// answer key "notification", plus a thread of its own that calls the owner's
// on_check at start, whenever a notification is pending and, while the
// channel is down, at most every check period (10 s).
//
// Threads: the caller (init, start, stop, free), the client's own thread
// (on_check) and the channel's thread (every other callback). stop,
// event_pending and connected are atomics; disconnects is the channel
// thread's alone.

struct evmgr_ops {
  void (*on_check)(void* owner) = nullptr;
  void (*on_notification)(void* owner) = nullptr;
  void (*on_alive)(void* owner) = nullptr;
  void (*on_first_disconnect)(const char* text, void* owner) = nullptr;  // text is always ""
  void (*on_disconnect)(const char* text, void* owner) = nullptr;        // text is always ""
  void (*on_channel_up)(void* owner) = nullptr;
  void (*on_server_end)(void* owner) = nullptr;
};

inline constexpr int EVMGR_DEFAULT_PORT = 8090;
inline constexpr const char* EVMGR_LOGIN_KEY = "notification";

struct evmgr {
  const evmgr_ops* ops = nullptr;  // the owner's, kept alive by the owner
  void* owner = nullptr;
  std::string user;
  std::string password;  // the encoded password; never logged
  p2p_evclient* client = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
  int disconnects = 0;  // since the last login or keep-alive answer
  std::atomic<bool> event_pending{false};
  std::atomic<bool> connected{false};
  // The check period: check_steps times check_step_ms. Tests shrink them.
  std::atomic<int> check_step_ms{100};
  std::atomic<int> check_steps{100};
  // The thread sleeps through the period unless a notification or the stop
  // wakes it here (notified under wake_lock after either is set).
  std::mutex wake_lock;
  std::condition_variable wake;
};

evmgr* evmgr_new();
// Keeps ops and owner, makes the channel client with the notification
// numbers, key and callbacks and sets its port to 8090. Returns 0, or -1 when
// e is null or initialised already.
int evmgr_init(evmgr* e, const evmgr_ops* ops, void* owner);
// The notification server's host (empty or null: the process-wide event host
// at start) and port. 0, or -1 before evmgr_init.
int evmgr_set_host(evmgr* e, const char* host);
int evmgr_set_port(evmgr* e, int port);
// Keeps user and password, clears the flags, starts the thread, which starts
// the channel. 0, or -1 when not initialised, already running, or the thread
// cannot be made.
int evmgr_start(evmgr* e, const char* user, const char* password);
// Sets stop, joins the thread (which stops the channel), wipes the texts.
// Returns at once when the thread has ended already (server's end command).
void evmgr_stop(evmgr* e);
// Stops it when running, frees the channel client and the record. Null is ignored.
void evmgr_free(evmgr* e);
