#include "p2p/core/p2p_session.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session_internal.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

// Starting a session: the stages in order, each with its failure code, and a
// look at the stopping flag between them. See p2p_session_stop.cpp for the
// way back.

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

template <class Body>
bool start_thread(std::thread& thread, Body body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A start that cannot go on: it tears down what it built while it still holds
// state_lock, so no other start or stop comes in between, and the owner sees
// on_stopping(-1) only.
int end_start(p2p_context* context, int state, int code) {
  context->state = state;
  p2p_logl(P2P_LOG_DETAIL, "p2p start stage %d\n", context->start_stage.load());
  const sock_outside_exchange teardown;  // not bounded by the sign-in's deadline
  p2p_session_teardown(context, -1);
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
  if (context->server_addr.empty()) {
    p2p_note_start_failure(context, "host not found");
    return fail(context, -2, "Unable to resolve server");
  }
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

  if (const p2p_layer_ops* layer = p2p_session_layers(context->adapter)) {
    if (layer->adapter_open != nullptr && layer->adapter_open(context->adapter, adapter_ops, adapter_owner) < 0) {
      p2p_logl(P2P_LOG_ERROR, "Error opening p2p adapter\n");
      return fail(context, -4, "Error initializing adapter");
    }
  }
  p2p_logl(P2P_LOG_INFO, "Opened Adapter\n");
  context->start_stage = 6;

  int status = 0;
  const int configured = p2p_configure_adapter(context, &status);
  if (configured != 0) {
    p2p_note_start_failure(context, configured == -1 ? p2p_request_failure(status, p2p_request_limit_ms(context),
                                                                            "the request for its tunnel address")
                                    : configured == -2 ? "no tunnel address in its answer"
                                                       : "the tunnel address could not be set on the adapter");
    return fail(context, -5, "Error configuring adapter");
  }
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
  // Stages 8 and 9 would start a packet-filter hook; this system has none.
  context->start_stage = 8;
  if (aborted()) return end_start(context, P2P_STATE_START_ABORTED, -1);
  context->start_stage = 9;

  if (const p2p_layer_ops* layer = p2p_session_layers(context->router)) {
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

const p2p_layer_ops* p2p_session_layers(const void* layer) {
  const p2p_layer_ops* layers = p2p_layers();
  return layer != nullptr ? layers : nullptr;
}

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

  {
    std::lock_guard<std::mutex> failure(context->failure_lock);
    context->start_failure.clear();
    context->starting_noted = false;
  }
  context->stopping = false;
  context->stop_exchanges_end = -1;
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
  int result;
  {
    // The sign-in with the control server is one exchange as a whole: the
    // registration, the event channel's, the tunnel address and every
    // re-register and retry among them share the request limit, so a server
    // that answers each request slowly, or one of them a byte at a time,
    // ends the start at the limit.
    const sock_exchange_scope sign_in(p2p_request_limit_ms(context), &context->stopping);
    result = start_channels(context, username, password, adapter_ops, adapter_owner);
  }
  if (result == 0 && context->state == P2P_STATE_STARTING) result = start_threads(context);
  if (result != 0 || context->state != P2P_STATE_STARTING) return result;

  context->state = P2P_STATE_RUNNING;
  p2p_logl(P2P_LOG_DETAIL, "p2p start stage %d\n", context->start_stage.load());
  return 0;
}

std::string p2p_start_failure(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->failure_lock);
  return context->start_failure;
}

std::string p2p_sign_out_failure(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->failure_lock);
  return context->sign_out_failure;
}

void p2p_note_start_failure(p2p_context* context, const std::string& cause) {
  if (context->state != P2P_STATE_STARTING) return;  // a session's later troubles are no start's
  std::lock_guard<std::mutex> lock(context->failure_lock);
  if (context->starting_noted) return;
  context->starting_noted = true;
  context->start_failure = cause;
}

int p2p_get_my_ip(p2p_context* context, char* out, std::size_t out_size) {
  std::lock_guard<std::mutex> lock(context->ip_lock);
  if (out == nullptr || context->my_ip.empty() || context->my_ip.size() >= out_size) return -1;
  std::snprintf(out, out_size, "%s", context->my_ip.c_str());
  return 0;
}
