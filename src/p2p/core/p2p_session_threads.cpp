#include "p2p/core/p2p_session_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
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
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"

namespace {

int pending_opens(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->pending_lock);
  return context->pending_opens;
}

// Sleeps until the mono_ms() time until (< 0: no time) or until due() holds,
// ending early once stopping is set; woken by p2p_wake, never in steps.
template <class Due>
void nap_until(p2p_context* context, std::int64_t until, Due due) {
  for (;;) {
    const std::uint64_t seen = p2p_wake_count(context);
    if (context->stopping || due() || (until >= 0 && mono_ms() >= until)) return;
    p2p_wait_for_wake(context, seen, until);
  }
}

void nap(p2p_context* context, int ms) {
  nap_until(context, mono_ms() + ms, [] { return false; });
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

// The links in service that received nothing for limit ms, and in *next
// when the next of the others falls silent for that long (-1: none).
std::vector<idle_link> silent_links(p2p_context* context, int limit, std::int64_t* next) {
  std::vector<idle_link> idle;
  *next = -1;
  const std::int64_t now = mono_ms();
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  for (p2pconn* record : context->conns) {
    std::lock_guard<std::recursive_mutex> status(record->status_lock);
    if (record->phase <= P2P_PHASE_READY) continue;
    const std::int64_t due = record->last_recv_ms + limit;
    if (due <= now) {
      idle.push_back({record->peer, record->nconn});
    } else if (*next < 0 || due < *next) {
      *next = due;
    }
  }
  return idle;
}

// When the next idle channel is to be closed (-1: no channel open).
std::int64_t next_channel_close(p2p_context* context) {
  std::int64_t next = -1;
  const int idle = p2p_timing().idle_close_ms;
  if (context->control_open) next = context->control_time + idle;
  if (context->event_open) {
    const std::int64_t event = context->event_time + idle;
    next = next < 0 ? event : std::min(next, event);
  }
  return next;
}

}  // namespace

void p2p_rs_handler(p2p_context* context) {
  pthread_setname_np(pthread_self(), "p2p rs handler");
  bool connected = true;
  int failures = 0;
  const p2p_timings& timing = p2p_timing();
  // Nothing announced, no open pending, the event channel's client logged
  // in: the handler sleeps until one of those changes (p2p_wake) or an idle
  // channel is due to close.
  const auto work = [context] {
    return context->events_available || context->events_inactive || pending_opens(context) > 0;
  };
  while (!context->stopping) {
    const bool available = context->events_available;
    const bool pending = pending_opens(context) > 0;
    const bool inactive = context->events_inactive;
    if (!available && !pending && !inactive) {
      p2p_close_idle_channels(context);
      nap_until(context, next_channel_close(context), work);
      continue;
    }
    p2p_logl(P2P_LOG_DETAIL, "Get events %d %d %d\n", available, pending, inactive);
    poll_once(context, connected, failures);
    p2p_close_idle_channels(context);
    nap(context, pending_opens(context) > 0 ? timing.rs_pause_pending_ms : timing.rs_pause_ms);
  }
}

void p2p_alive_handler(p2p_context* context) {
  pthread_setname_np(pthread_self(), "p2p alive");
  const p2p_timings& timing = p2p_timing();
  while (!context->stopping) {
    const std::uint64_t seen = p2p_wake_count(context);
    const int limit = timing.idle_units * timing.idle_unit_ms;
    const p2p_app_ops* app = context->app_ops;
    void* owner = context->app_owner;
    std::int64_t next = -1;
    const std::vector<idle_link> idle = silent_links(context, limit, &next);
    for (const idle_link& link : idle) {
      if (context->stopping) break;
      p2p_logl(P2P_LOG_INFO, "******** CALLING CLOSE FROM KEEP ALIVE %s ************\n", link.peer.c_str());
      if (app != nullptr && app->on_peer_closing != nullptr)
        app->on_peer_closing(link.peer.c_str(), link.connection.c_str(), 1, context, owner);
      if (p2p_close(context, link.peer.c_str()) >= 0 && app != nullptr && app->on_peer_closed != nullptr)
        app->on_peer_closed(link.peer.c_str(), link.connection.c_str(), 1, context, owner);
    }
    // Until the next link falls silent for the limit, or a link comes into
    // service (p2p_wake): no ticks while every link is busy or none is up.
    if (idle.empty() && !context->stopping) p2p_wait_for_wake(context, seen, next);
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
  p2p_wake(context);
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
