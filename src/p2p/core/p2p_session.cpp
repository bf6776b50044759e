#include "p2p/core/p2p_session.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session_threads.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/secure_wipe.h"
#include "p2p/util/sock.h"

namespace {

// The stages after which a start looks for a stop request before going on.
bool abort_point(int stage) {
  switch (stage) {
    case 1: case 2: case 3: case 5: case 7: case 8: case 10: case 11: case 12: case 13: case 14:
      return true;
    default:
      return false;
  }
}

void forward_register_error(void* owner, const char* text) {
  auto* context = static_cast<p2p_context*>(owner);
  const p2p_app_ops* app = context->app_ops;
  if (app != nullptr && app->on_register_error != nullptr) app->on_register_error(text, context->app_owner);
}

// The layer table's entry, or null when the context runs without that layer.
const p2p_layer_ops* layers_for(const void* layer) {
  const p2p_layer_ops* layers = p2p_layers();
  return layer != nullptr ? layers : nullptr;
}

template <class Body>
bool start_thread(std::thread& thread, Body body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The channel whose request a start is waiting for, by the stage it reached:
// the event channel's registration after stage 4, else the control channel
// (its registration, the tunnel address).
int waited_channel(p2p_context* context) {
  return context->start_stage == 4 ? P2P_EVENT_CHANNEL : P2P_CONTROL_CHANNEL;
}

// Takes state_lock. While a start holds it, its request to the server may be
// waiting for an answer: that channel's socket is shut down (not closed) so
// that the request returns at once and the start sees the stop at its next
// check. The other channel stays whole, so a registered start still
// unregisters when it tears down.
void lock_state_for_stop(p2p_context* context) {
  while (!context->state_lock.try_lock()) {
    if (context->state == P2P_STATE_STARTING) {
      const int fd = waited_channel(context) == P2P_EVENT_CHANNEL ? context->event_fd : context->control_fd;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void wait_detached(p2p_context* context) {
  std::unique_lock<std::mutex> lock(context->detached_lock);
  context->detached_done.wait(lock, [context] { return context->detached_threads == 0; });
}

// Closes every peer connection the session has, each as the owner's close
// would (the server hears of it); the owner's peer callbacks are not called.
void close_all(p2p_context* context) {
  std::vector<std::string> peers;
  {
    std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
    for (p2pconn* record : context->conns) peers.push_back(record->peer);
  }
  for (const std::string& peer : peers) {
    p2p_logl(P2P_LOG_DETAIL, "******** CALLING CLOSE FROM CLOSE ALL %s ************\n", peer.c_str());
    p2p_close(context, peer.c_str());
  }
  // Open requests and forward-port clients still running, and a record one of
  // them made meanwhile.
  p2pconn_stop_all(context);
}

void stop_forward_port(p2p_context* context, int stage) {
  const int fd = context->forward_fd;
  // Shut down first: a thread waiting on the socket wakes; the number is
  // released only after the thread is gone.
  if (stage >= 14 && fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    p2p_logl(P2P_LOG_DETAIL, "s201\n");
  }
  if (stage >= 15 && context->forward_thread.joinable()) {
    context->forward_thread.join();
    p2p_logl(P2P_LOG_DETAIL, "s202\n");
  }
  context->forward_running = false;
  sock_close(context->forward_fd.exchange(-1));
  wait_detached(context);  // clients the acceptor handed over before it ended
  p2p_logl(P2P_LOG_DETAIL, "s21\n");
}

// Closes the channel's socket, if any, without a word to the server.
void close_unregistered(p2p_context* context, int channel) {
  std::recursive_mutex& lock = channel == P2P_EVENT_CHANNEL ? context->event_lock : context->control_lock;
  std::atomic<int>& fd = channel == P2P_EVENT_CHANNEL ? context->event_fd : context->control_fd;
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (fd < 0) return;
  sock_close(fd.exchange(-1));
  p2p_mark_channel(context, channel, -1);
}

void stop_channels_and_threads(p2p_context* context, int stage) {
  if (stage >= 13 && context->alive_thread.joinable()) context->alive_thread.join();
  p2p_logl(P2P_LOG_DETAIL, "s22\n");
  p2p_logl(P2P_LOG_DETAIL, "s23\n");
  if (stage >= 11) p2p_evclient_stop(context->event_client);
  p2p_logl(P2P_LOG_DETAIL, "s24\n");
  if (stage >= 5) {
    const int fd = context->event_fd;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // a poll in progress returns now
    p2p_close_channel(context, P2P_EVENT_CHANNEL);
    context->server_connected = false;
  }
  p2p_logl(P2P_LOG_DETAIL, "s25\n");
  if (stage >= 12 && context->rs_thread.joinable()) context->rs_thread.join();
  // A refused registration leaves its channel open, and a poll that began as
  // the stop did may have opened the event channel again.
  close_unregistered(context, P2P_EVENT_CHANNEL);
  p2p_logl(P2P_LOG_DETAIL, "s26\n");
  if (stage >= 4) {
    p2p_close_channel(context, P2P_CONTROL_CHANNEL);  // unregisters first: stopping is set
    p2p_logl(P2P_LOG_DETAIL, "s3\n");
    {
      std::lock_guard<std::mutex> lock(context->regstr_lock);
      secure_wipe(context->regstr);
      context->regstr.clear();
    }
    p2p_logl(P2P_LOG_DETAIL, "s31\n");
    {
      std::lock_guard<std::recursive_mutex> lock(context->local_addr_lock);
      context->local_addr.clear();
    }
    p2p_logl(P2P_LOG_DETAIL, "s4\n");
  } else {
    close_unregistered(context, P2P_CONTROL_CHANNEL);
  }
}

void stop_layers(p2p_context* context, int stage) {
  const p2p_layer_ops* router_layer = layers_for(context->router);
  const p2p_layer_ops* adapter_layer = layers_for(context->adapter);
  if (stage >= 10 && router_layer != nullptr && router_layer->router_stop != nullptr)
    router_layer->router_stop(context->router);
  if (stage >= 6 && adapter_layer != nullptr && adapter_layer->adapter_mark_closed != nullptr)
    adapter_layer->adapter_mark_closed(context->adapter);
  if (stage >= 10 && router_layer != nullptr && router_layer->router_destroy != nullptr)
    router_layer->router_destroy(context->router);
  if (stage >= 7) {
    std::lock_guard<std::mutex> lock(context->ip_lock);
    context->my_ip.clear();
    context->my_mask.clear();
    context->my_net.clear();
    p2p_param_set_tunnel_address("");
    sock_set_excluded_address(nullptr);
  }
  p2p_logl(P2P_LOG_DETAIL, "s5\n");
  // The stack itself stays up: the interface only goes down.
  if (stage >= 6 && adapter_layer != nullptr && adapter_layer->adapter_close != nullptr)
    adapter_layer->adapter_close(context->adapter);
}

// Undoes what the start reached. The caller holds state_lock.
void teardown(p2p_context* context, int reason) {
  const int stage = context->start_stage;
  context->state = P2P_STATE_STOPPING;
  const p2p_app_ops* app = context->app_ops;
  void* owner = context->app_owner;
  if (app != nullptr && app->on_stopping != nullptr) app->on_stopping(reason, context, owner);
  p2p_logl(P2P_LOG_DETAIL, "s1\n");
  if (stage >= 1) {
    close_all(context);
    std::lock_guard<std::mutex> lock(context->pending_lock);
    context->pending_opens = 0;
  }
  p2p_logl(P2P_LOG_DETAIL, "s2\n");
  stop_forward_port(context, stage);
  stop_channels_and_threads(context, stage);
  stop_layers(context, stage);
  if (stage >= 3) context->server_addr.clear();
  p2p_logl(P2P_LOG_DETAIL, "s8\n");
  if (stage >= 2) {
    secure_wipe(context->password);
    context->password.clear();
  }
  if (stage >= 1) {
    context->app_ops = nullptr;
    context->app_owner = nullptr;
    context->username.clear();
  }
  context->start_stage = -1;
  context->state = P2P_STATE_IDLE;
  p2p_logl(P2P_LOG_DETAIL, "Stopped\n");
  if (reason >= 0 && app != nullptr && app->on_stopped != nullptr) app->on_stopped(context, owner);
}

// A start that cannot go on: it tears down what it built while it still holds
// state_lock, so no other start or stop comes in between, and the owner sees
// on_stopping(-1) only.
int end_start(p2p_context* context, int state, int code) {
  context->state = state;
  p2p_logl(P2P_LOG_DETAIL, "p2p start stage %d\n", context->start_stage.load());
  teardown(context, -1);
  return code;
}

int fail(p2p_context* context, int code, const char* message) {
  p2p_logl(P2P_LOG_ERROR, "%s\n", message);
  return end_start(context, P2P_STATE_START_FAILED, code);
}

// Stages 2 to 7: credentials, the server's address, both channels, the adapter
// with the tunnel address. 0, or the start's result when it ended here.
int start_channels(p2p_context* context, const char* username, const char* password,
                   const p2p_adapter_ops* adapter_ops, void* adapter_owner) {
  auto aborted = [context] { return abort_point(context->start_stage) && context->stopping; };
  if (p2p_set_credentials(context, username, password) != 0) return fail(context, -11, "Error encrypting password");
  context->start_stage = 2;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  context->control_open = false;
  context->event_open = false;
  p2p_close_channel(context, P2P_CONTROL_CHANNEL);
  p2p_close_channel(context, P2P_EVENT_CHANNEL);
  const std::string host = p2p_param_control_host();
  context->server_addr = sock_resolve(host.c_str());
  if (context->server_addr.empty()) return fail(context, -2, "Unable to resolve server");
  p2p_logl(P2P_LOG_INFO, "Resolved Host\n");
  context->start_stage = 3;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  {
    std::lock_guard<std::recursive_mutex> lock(context->local_addr_lock);
    context->local_addr.clear();
  }
  if (p2p_register(context, false, P2P_CONTROL_CHANNEL) != 0) return fail(context, -3, "Error registering with server");
  p2p_logl(P2P_LOG_INFO, "rsockfd %d\n", context->control_fd.load());
  context->start_stage = 4;

  if (p2p_register(context, true, P2P_EVENT_CHANNEL) != 0) return fail(context, -10, "Error registering with server");
  context->server_connected = true;
  p2p_logl(P2P_LOG_INFO, "resockfd %d\n", context->event_fd.load());
  context->start_stage = 5;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  if (const p2p_layer_ops* layer = layers_for(context->adapter)) {
    if (layer->adapter_open != nullptr && layer->adapter_open(context->adapter, adapter_ops, adapter_owner) < 0) {
      p2p_logl(P2P_LOG_ERROR, "Error opening p2p adapter\n");
      return fail(context, -4, "Error initializing adapter");
    }
  }
  p2p_logl(P2P_LOG_INFO, "Opened Adapter\n");
  context->start_stage = 6;

  if (p2p_configure_adapter(context) != 0) return fail(context, -5, "Error configuring adapter");
  {
    std::lock_guard<std::mutex> lock(context->ip_lock);
    sock_set_excluded_address(context->my_ip.c_str());
  }
  context->start_stage = 7;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);
  return 0;
}

// Stages 8 to 16: the router, the event-channel client and the session's
// threads. 0, or the start's result when it ended here.
int start_threads(p2p_context* context) {
  auto aborted = [context] { return abort_point(context->start_stage) && context->stopping; };
  // The packet-filter hook of other builds has nothing to do here.
  context->start_stage = 8;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);
  context->start_stage = 9;

  if (const p2p_layer_ops* layer = layers_for(context->router)) {
    if (layer->router_start != nullptr && layer->router_start(context->router, context->adapter) < 0)
      return fail(context, -7, "Error starting packet router");
  }
  context->start_stage = 10;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  context->events_inactive = true;
  context->events_available = false;
  const std::string regstr = p2p_regstr(context);
  if (p2p_evclient_start(context->event_client, context->username.c_str(), nullptr, regstr.c_str()) != 0)
    p2p_logl(P2P_LOG_WARNING, "Event client not started; events are polled every second\n");
  context->start_stage = 11;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  {
    std::lock_guard<std::mutex> lock(context->pending_lock);
    context->pending_opens = 0;
  }
  if (!start_thread(context->rs_thread, [context] { p2p_rs_handler(context); }))
    return fail(context, -8, "Cannot create rs handler");
  context->start_stage = 12;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  if (!start_thread(context->alive_thread, [context] { p2p_alive_handler(context); }))
    return fail(context, -9, "Cannot create alive handler");
  context->start_stage = 13;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  const int port = context->options.forward_port;
  if (port < 1) {
    context->forward_fd = -1;
    context->start_stage = 16;
    return 0;
  }
  const int fd = sock_listen(port, false, p2p_timing().forward_backlog);
  if (fd < 0) {
    char message[64];
    std::snprintf(message, sizeof message, "Cannot create server on port %d", port);
    return fail(context, -12, message);
  }
  context->forward_fd = fd;
  context->start_stage = 14;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);

  if (!start_thread(context->forward_thread, [context] { p2p_forward_acceptor(context); }))
    return fail(context, -13, "Cannot create forward port handler");
  context->forward_running = true;
  context->start_stage = 15;
  context->start_stage = 16;
  return 0;
}

}  // namespace

int p2p_start(p2p_context* context, const char* username, const char* password, const p2p_app_ops* app_ops,
              void* app_owner, const p2p_adapter_ops* adapter_ops, void* adapter_owner) {
  p2p_join_async_stop(context);
  auto busy = [context] {
    const int state = context->state;
    if (state != P2P_STATE_STARTING && state != P2P_STATE_RUNNING) return false;
    p2p_logl(P2P_LOG_ERROR, "p2p start not in correct state %d\n", state);
    return true;
  };
  if (busy()) return -50;
  std::lock_guard<std::recursive_mutex> lock(context->state_lock);
  if (busy()) return -50;

  context->stopping = false;
  context->state = P2P_STATE_STARTING;
  context->start_stage = 0;
  context->username = username != nullptr ? username : "";
  context->app_ops = app_ops;
  context->app_owner = app_owner;
  context->hooks.owner = context;
  context->hooks.on_register_error = forward_register_error;
  context->hooks.async_stop = p2p_async_stop;
  context->start_stage = 1;
  if (context->stopping) return end_start(context, P2P_STATE_START_ABORTED, -1);

  if (username == nullptr || password == nullptr) return fail(context, -11, "Error encrypting password");
  int result = start_channels(context, username, password, adapter_ops, adapter_owner);
  if (result == 0 && context->state == P2P_STATE_STARTING) result = start_threads(context);
  if (result != 0 || context->state != P2P_STATE_STARTING) return result;

  context->state = P2P_STATE_RUNNING;
  p2p_logl(P2P_LOG_DETAIL, "p2p start stage %d\n", context->start_stage.load());
  return 0;
}

void p2p_stop(p2p_context* context) { p2p_do_stop(context, 0); }

void p2p_do_stop(p2p_context* context, int reason) {
  p2p_logl(P2P_LOG_DETAIL, "Stopping\n");
  if (context->state == P2P_STATE_IDLE) {
    p2p_logl(P2P_LOG_ERROR, "p2p stop not in correct state %d\n", context->state.load());
    return;
  }
  context->stopping = true;
  lock_state_for_stop(context);
  std::lock_guard<std::recursive_mutex> lock(context->state_lock, std::adopt_lock);
  if (context->state == P2P_STATE_IDLE) {
    p2p_logl(P2P_LOG_ERROR, "p2p stop not in correct state %d\n", context->state.load());
    return;
  }
  teardown(context, reason);
}

int p2p_get_my_ip(p2p_context* context, char* out, std::size_t out_size) {
  std::lock_guard<std::mutex> lock(context->ip_lock);
  if (out == nullptr || context->my_ip.empty() || context->my_ip.size() >= out_size) return -1;
  std::snprintf(out, out_size, "%s", context->my_ip.c_str());
  return 0;
}
