#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/core/p2p_session_internal.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/secure_wipe.h"
#include "p2p/util/sock.h"

// Stopping a session: every step runs only when the start reached its stage,
// sockets are shut down before the threads that use them are joined, and the
// owner hears on_stopping first and on_stopped last.

namespace {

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
  const p2p_layer_ops* router_layer = p2p_session_layers(context->router);
  const p2p_layer_ops* adapter_layer = p2p_session_layers(context->adapter);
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

}  // namespace

void p2p_session_teardown(p2p_context* context, int reason) {
  const int stage = context->start_stage;
  context->stop_reason = reason;
  {
    std::lock_guard<std::mutex> lock(context->failure_lock);
    context->sign_out_failure.clear();
  }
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

void p2p_stop(p2p_context* context) { p2p_do_stop(context, 0); }

void p2p_do_stop(p2p_context* context, int reason) {
  p2p_logl(P2P_LOG_DETAIL, "Stopping\n");
  if (context->state == P2P_STATE_IDLE) {
    p2p_logl(P2P_LOG_ERROR, "p2p stop not in correct state %d\n", context->state.load());
    return;
  }
  context->stopping = true;
  p2p_wake(context);
  lock_state_for_stop(context);
  std::lock_guard<std::recursive_mutex> lock(context->state_lock, std::adopt_lock);
  if (context->state == P2P_STATE_IDLE) {
    p2p_logl(P2P_LOG_ERROR, "p2p stop not in correct state %d\n", context->state.load());
    return;
  }
  p2p_session_teardown(context, reason);
}
