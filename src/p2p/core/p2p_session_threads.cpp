#include "p2p/core/p2p_session_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_session.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

// Sleeps ms, in short steps, ending early once stopping is set.
void nap(p2p_context* context, int ms) {
  constexpr int kStep = 20;
  for (int slept = 0; slept < ms && !context->stopping; slept += kStep)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStep, ms - slept)));
}

int pending_opens(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->pending_lock);
  return context->pending_opens;
}

bool is_empty_answer(const std::string& answer) { return answer.empty() || answer == "\n" || answer == "\r\n"; }

// One poll of the "rs handler"; connected is its view of the server.
void poll_once(p2p_context* context, bool& connected, int& failures) {
  const p2p_app_ops* app = context->app_ops;
  void* owner = context->app_owner;
  // The announcement is taken when the poll goes out, not when its answer
  // comes: one that arrives during the poll may name a command the answer
  // does not carry yet, and must bring another poll. A failed poll puts it back.
  const bool announced = context->events_available.exchange(false);
  const std::optional<std::string> answer = p2p_poll_events(context);
  if (!answer && announced) context->events_available = true;
  if (answer) {
    if (!connected) {
      context->server_connected = true;
      p2p_logl(P2P_LOG_INFO, "Server connected\n");
      if (app != nullptr && app->on_server_connected != nullptr) app->on_server_connected(context, owner);
      connected = true;
    }
    if (!is_empty_answer(*answer)) {
      p2p_logl(P2P_LOG_DETAIL, "line = %s\n", answer->c_str());
      p2p_dispatch_answer(context, *answer);
    }
    failures = 0;
    return;
  }
  // A poll the stop cut short says nothing about the server.
  if (context->stopping) return;
  p2p_logl(P2P_LOG_INFO, "Server event failed\n");
  if (++failures < p2p_timing().disconnect_failures) return;
  if (connected) {
    context->server_connected = false;
    p2p_logl(P2P_LOG_INFO, "Server disconnected\n");
    if (app != nullptr && app->on_server_disconnected != nullptr) app->on_server_disconnected(context, owner);
    connected = false;
  }
  failures = 0;
}

struct idle_link {
  std::string peer;
  std::string connection;
};

std::vector<idle_link> advance_idle_times(p2p_context* context, int tick, int limit) {
  std::vector<idle_link> idle;
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  for (p2pconn* record : context->conns) {
    std::lock_guard<std::recursive_mutex> status(record->status_lock);
    if (record->phase <= P2P_PHASE_READY) continue;
    if (record->idle_recv_ms.fetch_add(tick) + tick >= limit) idle.push_back({record->peer, record->nconn});
  }
  return idle;
}

}  // namespace

void p2p_rs_handler(p2p_context* context) {
  bool connected = true;
  int failures = 0;
  const p2p_timings& timing = p2p_timing();
  while (!context->stopping) {
    const bool available = context->events_available;
    const bool pending = pending_opens(context) > 0;
    const bool inactive = context->events_inactive;
    if (!available && !pending && !inactive) {
      p2p_close_idle_channels(context);
      nap(context, timing.rs_pause_idle_ms);
      continue;
    }
    p2p_logl(P2P_LOG_DETAIL, "Get events %d %d %d\n", available, pending, inactive);
    poll_once(context, connected, failures);
    p2p_close_idle_channels(context);
    nap(context, pending_opens(context) > 0 ? timing.rs_pause_pending_ms : timing.rs_pause_ms);
  }
}

void p2p_alive_handler(p2p_context* context) {
  const p2p_timings& timing = p2p_timing();
  while (!context->stopping) {
    const int tick = timing.alive_tick_ms;
    const int limit = timing.idle_units * timing.idle_unit_ms;
    const p2p_app_ops* app = context->app_ops;
    void* owner = context->app_owner;
    for (const idle_link& link : advance_idle_times(context, tick, limit)) {
      if (context->stopping) break;
      p2p_logl(P2P_LOG_INFO, "******** CALLING CLOSE FROM KEEP ALIVE %s ************\n", link.peer.c_str());
      if (app != nullptr && app->on_peer_closing != nullptr)
        app->on_peer_closing(link.peer.c_str(), link.connection.c_str(), 1, context, owner);
      if (p2p_close(context, link.peer.c_str()) >= 0 && app != nullptr && app->on_peer_closed != nullptr)
        app->on_peer_closed(link.peer.c_str(), link.connection.c_str(), 1, context, owner);
    }
    nap(context, tick);
  }
}

void p2p_forward_acceptor(p2p_context* context) {
  const int listener = context->forward_fd;
  bool back_off = false;
  bool announced = false;
  while (!context->stopping) {
    if (back_off) {
      nap(context, 100);
      if (context->stopping) break;
      back_off = false;
    }
    if (!announced) p2p_logl(P2P_LOG_INFO, "P2P Accepting Connections\n");
    announced = true;
    // Waits in short steps, so the stop never depends on the socket's close
    // waking a blocked accept.
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int client = ready > 0 && (waiting.revents & POLLIN) != 0
                           ? ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC)
                           : -1;
    announced = false;
    if (client < 0) {
      p2p_logl(P2P_LOG_INFO, "P2P Closing Connections no accept\n");
      back_off = true;
      continue;
    }
    const std::string address = addr_to_text(from.sin_addr);
    const int port = ntohs(from.sin_port);
    p2p_logl(P2P_LOG_INFO, "P2P Server Connected\n");
    p2p_logl(P2P_LOG_INFO, "Client Address %s:%d\n", address.c_str(), port);
    if (context->stopping) {
      sock_close(client);
      break;
    }
    try {
      p2pconn_start_forward_client(context, client, address.c_str(), port);
    } catch (const std::system_error&) {
      p2p_logl(P2P_LOG_ERROR, "Cannot create forward port connection handler\n");
      p2p_untrack_client_sock(context, client);
      sock_close(client);
      back_off = true;
    }
  }
}

void p2p_async_stop(p2p_context* context, int reason) {
  context->stopping = true;
  std::lock_guard<std::mutex> lock(context->async_stop_lock);
  if (context->async_stop_thread.joinable()) {
    if (!context->async_stop_done) return;  // a stop is on its way
    context->async_stop_thread.join();
  }
  context->async_stop_done = false;
  try {
    context->async_stop_thread = std::thread([context, reason] {
      p2p_do_stop(context, reason);
      context->async_stop_done = true;
    });
  } catch (const std::system_error&) {
    context->async_stop_done = true;
    p2p_logl(P2P_LOG_ERROR, "Cannot create stop thread\n");
  }
}

void p2p_join_async_stop(p2p_context* context) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(context->async_stop_lock);
    if (context->async_stop_thread.joinable() && context->async_stop_thread.get_id() != std::this_thread::get_id())
      finished = std::move(context->async_stop_thread);
  }
  if (finished.joinable()) finished.join();
}
