/*
 * Relays event-channel callbacks to an owner's function table and runs a checking loop beside
 * them. evmgr_init wires the channel client and evmgr_start spawns the loop, which itself starts
 * the channel and stops it on the way out. Channel callbacks set the atomic flags the loop reads;
 * a notification or the server's end also wakes it from its sleep.
 */
#include "p2p/notify/evmgr.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "p2p/core/p2p_constants.h"
#include "p2p/util/secure_wipe.h"

namespace {

evmgr* of(p2p_evclient* client) { return static_cast<evmgr*>(client->owner); }

void on_login(p2p_evclient* client) {
  evmgr* e = of(client);
  e->disconnects = 0;
  e->connected = true;
  if (e->ops->on_channel_up != nullptr) e->ops->on_channel_up(e->owner);
}

void on_keepalive(p2p_evclient* client) {
  evmgr* e = of(client);
  e->disconnects = 0;
  e->connected = true;
  if (e->ops->on_alive != nullptr) e->ops->on_alive(e->owner);
}

// disconnects goes from 0 to 1 here and stays there until a login or keep-alive resets it: login,
// logout, logout gives on_first_disconnect, then on_disconnect.
void on_logout(p2p_evclient* client) {
  evmgr* e = of(client);
  e->connected = false;
  if (e->disconnects == 0) {
    if (e->ops->on_first_disconnect != nullptr) e->ops->on_first_disconnect("", e->owner);
    e->disconnects = 1;
  } else if (e->ops->on_disconnect != nullptr) {
    e->ops->on_disconnect("", e->owner);
  }
}

// Taking the lock, even for an empty block, keeps the notify from falling between the sleeper's
// test of the flags and its sleep, where it would be lost for a whole period. Callers set their
// flag first.
void wake(evmgr* e) {
  { std::lock_guard<std::mutex> lock(e->wake_lock); }
  e->wake.notify_all();
}

void on_events(p2p_evclient* client) {
  evmgr* e = of(client);
  e->event_pending = true;
  wake(e);
  if (e->ops->on_notification != nullptr) e->ops->on_notification(e->owner);
}

void on_end(p2p_evclient* client) {
  evmgr* e = of(client);
  e->stop = true;
  wake(e);
  if (e->ops->on_server_end != nullptr) e->ops->on_server_end(e->owner);
}

// Sleeps through the check period, woken early only by a notification or
// the stop.
void wait_for_work(evmgr* e) {
  // With the defaults 100 * 100 ms = 10 s; widened before multiplying so large settings do not
  // overflow int.
  const auto period = std::chrono::milliseconds(static_cast<std::int64_t>(e->check_steps) * e->check_step_ms);
  std::unique_lock<std::mutex> lock(e->wake_lock);
  e->wake.wait_for(lock, period, [e] { return e->event_pending || e->stop; });
}

void evmgr_run(evmgr* e) {
  pthread_setname_np(pthread_self(), "p2p notify chk");
  p2p_evclient_start(e->client, e->user.c_str(), e->password.c_str(), nullptr);
  // The owner checks once at start in any case: the channel may have logged
  // in before this loop first looks at it.
  bool first = true;
  while (!e->stop) {
    if (first || e->event_pending || !e->connected) {
      first = false;
      // Cleared before the check, so a notification that arrives during on_check causes another
      // round.
      e->event_pending = false;
      if (e->ops->on_check != nullptr) e->ops->on_check(e->owner);
    }
    if (!e->stop) wait_for_work(e);
  }
  p2p_evclient_stop(e->client);
}

}  // namespace

evmgr* evmgr_new() { return new evmgr(); }

int evmgr_init(evmgr* e, const evmgr_ops* ops, void* owner) {
  if (e == nullptr || e->client != nullptr) return -1;
  // All its callbacks are null, so ops itself never needs a null test after init.
  static const evmgr_ops no_ops;
  e->ops = ops != nullptr ? ops : &no_ops;
  e->owner = owner;
  e->user.clear();
  e->password.clear();
  e->client = p2p_evclient_new();
  e->client->owner = e;
  e->client->commands[0] = NOTIFY_LOGIN;
  e->client->commands[1] = NOTIFY_KEEPALIVE;
  e->client->commands[2] = NOTIFY_EVENTS;
  e->client->commands[3] = NOTIFY_END;
  e->client->key = EVMGR_LOGIN_KEY;
  e->client->on_login = on_login;
  e->client->on_keepalive = on_keepalive;
  e->client->on_logout = on_logout;
  e->client->on_events = on_events;
  e->client->on_end = on_end;
  return evmgr_set_port(e, EVMGR_DEFAULT_PORT);
}

int evmgr_set_host(evmgr* e, const char* host) {
  if (e == nullptr || e->client == nullptr) return -1;
  return p2p_evclient_set_str(e->client, "server_evmgr", host);
}

int evmgr_set_port(evmgr* e, int port) {
  if (e == nullptr || e->client == nullptr) return -1;
  return p2p_evclient_set_int(e->client, "port_evmgr", port);
}

int evmgr_start(evmgr* e, const char* user, const char* password) {
  // A thread that ended by itself stays joinable, so evmgr_stop must come before another start.
  if (e == nullptr || e->client == nullptr || e->thread.joinable()) return -1;
  e->user = user != nullptr ? user : "";
  e->password = password != nullptr ? password : "";
  e->disconnects = 0;
  e->event_pending = false;
  e->connected = false;
  e->stop = false;
  try {
    e->thread = std::thread(evmgr_run, e);
  } catch (const std::system_error&) {
    e->stop = true;
    return -1;
  }
  return 0;
}

void evmgr_stop(evmgr* e) {
  if (e == nullptr) return;
  e->stop = true;
  wake(e);
  // Must not run on the loop's own thread (from on_check), which would join itself. The texts are
  // wiped only after the join, as the loop reads them.
  if (e->thread.joinable()) e->thread.join();
  secure_wipe(e->user);
  secure_wipe(e->password);
}

void evmgr_free(evmgr* e) {
  if (e == nullptr) return;
  evmgr_stop(e);
  p2p_evclient_free(e->client);
  delete e;
}
