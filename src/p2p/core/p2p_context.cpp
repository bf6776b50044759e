/*
 * Builds, wakes and tears down the core's context. p2p_init raises init_stage as the parts come
 * up, and p2p_destroy reads that number to decide what to release, after it has ended the session
 * and the connections whose threads still use those parts. The event client's callbacks turn its
 * notices into two flags on the context, each followed by a wake. Waiting threads rely on a
 * counter under wake_lock: they read the count, look at the state they care about, then wait with
 * that count.
 */
#include "p2p/core/p2p_context.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/core/p2p_session_internal.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/util/secure_wipe.h"

namespace {

std::atomic<const p2p_layer_ops*> g_layers{nullptr};

p2p_context* owner_of(p2p_evclient* client) { return static_cast<p2p_context*>(client->owner); }

void on_active(p2p_evclient* client) {
  owner_of(client)->events_inactive = false;
  p2p_wake(owner_of(client));
  p2p_logl(P2P_LOG_DETAIL, "Active mgr\n");
}
void on_process(p2p_evclient* client) {
  owner_of(client)->events_inactive = false;
  p2p_wake(owner_of(client));
  p2p_logl(P2P_LOG_DETAIL, "Process mgr\n");
}
void on_inactive(p2p_evclient* client) {
  owner_of(client)->events_inactive = true;
  p2p_wake(owner_of(client));
  p2p_logl(P2P_LOG_DETAIL, "Inactive mgr\n");
}
void on_available(p2p_evclient* client) {
  owner_of(client)->events_available = true;
  p2p_wake(owner_of(client));
  p2p_logl(P2P_LOG_DETAIL, "Available events\n");
}

}  // namespace

void p2p_set_layers(const p2p_layer_ops* layers) { g_layers = layers; }
const p2p_layer_ops* p2p_layers() { return g_layers; }

void p2p_wake(p2p_context* context) {
  {
    // The count changes under the lock, so a waiter cannot test the old count and then fall asleep
    // after the notify has already gone out.
    std::lock_guard<std::mutex> lock(context->wake_lock);
    ++context->wakes;
  }
  context->wake.notify_all();
}

std::uint64_t p2p_wake_count(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->wake_lock);
  return context->wakes;
}

// If the caller read a count of 7 and a wake made it 8 before this call, the loop is skipped and
// the call returns at once. A spurious wake-up leaves the count at 7, so the wait goes on with
// only the time that is left.
void p2p_wait_for_wake(p2p_context* context, std::uint64_t seen, std::int64_t until) {
  std::unique_lock<std::mutex> lock(context->wake_lock);
  while (context->wakes == seen) {
    if (until < 0) {
      context->wake.wait(lock);
      continue;
    }
    const std::int64_t left = until - mono_ms();
    if (left <= 0) return;
    context->wake.wait_for(lock, std::chrono::milliseconds(left));
  }
}

p2p_context* p2p_new() {
  auto* context = new p2p_context();
  context->hooks.on_server_command = p2pconn_server_command;
  p2p_data_path_install(context);
  return context;
}

int p2p_init(p2p_context* context) {
  log_init();
  context->init_stage = 0;
  p2p_logl(P2P_LOG_DETAIL, "Initializing p2p\n");
  p2p_params_defaults();
  context->filter = nullptr;
  context->init_stage = 1;
  proxy_init();
  context->init_stage = 2;
  context->init_stage = 3;
  const p2p_layer_ops* layers = p2p_layers();
  if (layers != nullptr && layers->adapter_new != nullptr) context->adapter = layers->adapter_new(context);
  // p2p_destroy frees the adapter from any stage above 3, so this number is raised once the
  // adapter step is over, whether or not an adapter was made.
  context->init_stage = 5;
  context->init_stage = 6;
  engine_registry_init(&context->engines);
  context->init_stage = 7;
  if (layers != nullptr && layers->router_new != nullptr) context->router = layers->router_new(context);
  context->init_stage = 11;
  context->event_client = p2p_evclient_new();
  // The callbacks receive only the client and reach the context by casting this field back, so it
  // must hold exactly this pointer.
  context->event_client->owner = context;
  context->event_client->on_login = on_active;
  context->event_client->on_keepalive = on_process;
  context->event_client->on_logout = on_inactive;
  context->event_client->on_events = on_available;
  context->state = 0;
  context->forward_running = false;
  context->server_connected = false;
  p2p_logl(P2P_LOG_INFO, "Initialized p2p\n");
  context->init_stage = 12;
  return 0;
}

void p2p_destroy(p2p_context* context) {
  p2p_logl(P2P_LOG_INFO, "Destroying p2p\n");
  const int stage = context->init_stage;
  const p2p_layer_ops* layers = p2p_layers();
  // A session still running ends first, so none of its threads outlives the
  // context.
  p2p_join_async_stop(context);
  if (context->state != P2P_STATE_IDLE) p2p_do_stop(context, 0);
  p2pconn_stop_all(context);  // no connection or thread of this context outlives it
  if (stage == 12) {
    p2p_evclient_free(context->event_client);
    context->event_client = nullptr;
  }
  // The stage goes from 7 straight to 11 around the making of the router, so above 9 means that
  // step was completed.
  if (stage > 9 && context->router != nullptr && layers != nullptr && layers->router_free != nullptr) {
    layers->router_free(context->router);
    context->router = nullptr;
  }
  if (stage > 5) engine_registry_cleanup(&context->engines);
  if (stage > 3 && context->adapter != nullptr && layers != nullptr && layers->adapter_free != nullptr) {
    layers->adapter_free(context->adapter);
    context->adapter = nullptr;
  }
  if (stage > 1) proxy_cleanup();
  // The -1 that an earlier destroy leaves fails this test and the other stage tests.
  if (stage >= 0 && stage <= 12) {
    secure_wipe(context->password);
    context->password.clear();
    std::lock_guard<std::mutex> lock(context->regstr_lock);
    secure_wipe(context->regstr);
    context->regstr.clear();
  }
  p2p_logl(P2P_LOG_INFO, "Destroyed p2p\n");
  log_shutdown();
  context->init_stage = -1;
}

int p2p_set_credentials(p2p_context* context, const char* username, const char* password) {
  if (username == nullptr || password == nullptr) return -1;
  p2p_encoder* encoder = enc_engine_open(&context->engines, 0, nullptr);
  if (encoder == nullptr) return -1;
  const auto length = static_cast<std::uint32_t>(std::strlen(password));
  // The result is read back below as a C string; the zeroed buffer has one byte beyond the size
  // the encoder asks for, to leave room for the terminator.
  std::vector<char> out(encoder->output_size(length) + 1);
  const int result = encoder->encrypt(reinterpret_cast<const std::uint8_t*>(password), length, out.data(), out.size(),
                                      encoder);
  enc_engine_close(&context->engines, encoder);
  if (result != 0) return -1;
  // Both fields are stored only after the encoding succeeded, so a failure keeps the previous
  // credentials.
  context->username = username;
  context->password = out.data();
  return 0;
}
