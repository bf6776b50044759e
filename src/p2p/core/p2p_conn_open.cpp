#include "p2p/core/p2p_conn_open.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_conn_try.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"

namespace {

constexpr int kRunning = 2;
constexpr int kStopping = 5;

// Retryable results: -100 and below, and -99 to -50 except -51 and -52.
bool retryable(int result) { return result <= -100 || (result <= -50 && result != -51 && result != -52); }

// Both ends opening towards each other keep the connection with the larger
// number, at both ends and at the server. A peer's request with a smaller
// number than our own open's is dropped when it arrives (the command
// handler); one accepted before our open began is answered only now, on its
// own thread, and our open may have started meanwhile: its number comes
// from the server after the request's, so it is the larger, numbered or not
// yet. Then the request loses, and our open is left alone.
bool own_open_wins(p2p_context* context, const char* peer, const std::string& requested) {
  p2pconn* record = p2pconn_find_lock(context, peer, false, 2);
  if (record == nullptr) return false;
  bool wins;
  {
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    wins = record->setup_role == P2P_REQUESTER && !record->closing &&
           (record->nconn.empty() ||
            std::strtoull(record->nconn.c_str(), nullptr, 10) > std::strtoull(requested.c_str(), nullptr, 10));
  }
  p2pconn_unlock(record, 2);
  return wins;
}

// Runs a try on the peer's record (found with its use_lock, or made).
int run_try(p2p_context* context, const char* peer, const p2pconn_try_request& request) {
  p2pconn* record = p2pconn_find_lock(context, peer, true, 0);
  if (record == nullptr) context->conn_lock.lock();
  return p2pconn_open_try(context, peer, record, request);
}

// The answer to a request for a try this end does not support: a connect
// request for the first supported try in the reverse direction, then a
// connect error 51.
int answer_unsupported(p2p_context* context, const char* peer, const std::string& nconn, int requested, int first) {
  p2p_log("Connection %s from %s with unsupported try %d. Next supported try %d.\n", nconn.c_str(), peer, requested,
          first);
  p2pconn temp;
  temp.context = context;
  temp.nconn = nconn;
  temp.conn_try = first;
  temp.dir = 1;
  temp.my_name = context->username;
  temp.connect_as = context->username;
  temp.peer = peer;
  temp.conn_type = p2p_try_kind_of(context, first < P2P_TRY_COUNT ? first : P2P_LAST_TRY).transport;
  temp.my_addr = "-1";
  temp.my_port = -1;
  const bool udp = temp.conn_type == P2P_UDP;
  const int fd = sock_open_ex(0, context->server_addr.c_str(), p2p_param_peer_port(), 0, udp, !udp, false);
  if (fd < 0) {
    p2p_log("Could not connect to %s.\n", context->server_addr.c_str());
    return -1;
  }
  int result = -1;
  if (p2pconn_send_connect(&temp, fd, CMD_CONNECT_REQUEST) < 0) {
    p2p_log("Could not send response to %s.\n", context->server_addr.c_str());
  } else {
    p2pconn_set_error(&temp, P2P_ERR_REFUSED, nullptr);
    p2pconn_send_connect_error(&temp, P2P_ERR_REFUSED);
    result = P2P_ERR_REFUSED;
  }
  sock_close(fd);
  return result;
}

// Waits up to the reverse wait for the peer's retry or reverse (or the close).
bool record_flag_wait(p2p_context* context, p2pconn* record, std::atomic<bool>& flag) {
  const int step = p2p_timing().ready_step_ms;
  for (int waited = 0; waited < p2p_timing().reverse_wait_ms; waited += step) {
    if (record->retry || record->reverse || record->closing || context->stopping ||
        sock_exchange_scope::current_expired())
      break;
    sleep_ms(step);
  }
  return flag;
}

int open_connection(p2p_context* context, const char* peer, const char* spec, const char* app_data, int family,
                    const p2p_conn_ops* ops, void* owner, p2p_conn_info* info) {
  if (context->state != kRunning) {
    p2p_logl(P2P_LOG_INFO, "p2p open not in correct state %d\n", context->state.load());
    return -500;
  }
  if (peer == nullptr || *peer == '\0') return -1;
  {
    std::lock_guard<std::mutex> lock(context->pending_lock);
    ++context->pending_opens;
    p2p_logl(P2P_LOG_INFO, "NUM ENTERED %d %s\n", context->pending_opens, peer);
  }
  p2p_wake(context);  // the event poller polls faster while an open is pending
  auto leave = [&](int result) {
    std::lock_guard<std::mutex> lock(context->pending_lock);
    --context->pending_opens;
    p2p_logl(P2P_LOG_INFO, "NUM LEFT %d %s\n", context->pending_opens, peer);
    return result;
  };
  p2p_ensure_channel(context, P2P_CONTROL_CHANNEL);
  const bool response = spec != nullptr && *spec != '\0';
  std::string nconn;
  int conn_try = 0;
  int transport = P2P_TCP;
  if (response) {
    p2p_logl(P2P_LOG_DETAIL, "Resp nconn %s\n", spec);
    const std::optional<p2p_conn_spec> parsed = p2p_conn_spec_parse(spec);
    if (!parsed) return leave(-1);
    nconn = parsed->connection;
    conn_try = parsed->conn_try;
    transport = parsed->transport;
    p2p_logl(P2P_LOG_DETAIL, "nconn %s cntry %d cndir %d cntype %d\n", nconn.c_str(), conn_try, parsed->dir,
             transport);
  }
  const int limit = context->options.num_connection_tries;
  int preferred = -1;
  if (!response && context->options.reuse_connection_method) {
    preferred = p2p_request_pref_try(context, peer);
    if (preferred < 0 || preferred >= P2P_TRY_COUNT || p2p_next_try(context, preferred, false, family) != preferred)
      preferred = -1;
  }
  if (response && own_open_wins(context, peer, nconn)) {
    p2p_logl(P2P_LOG_INFO, "%s: our own open keeps the connection; request %s dropped\n", peer, nconn.c_str());
    return leave(-1);
  }
  p2p_logl(P2P_LOG_DETAIL, "******** CALLING CLOSE ERROR FROM DO OPEN CONN BEGIN %s ************\n", peer);
  if (response)
    p2pconn_destroy(context, peer);
  else
    p2p_do_close(context, peer, 0);

  int result = -100;
  const int requested = conn_try;
  conn_try = preferred >= 0 && conn_try == 0 ? preferred : p2p_next_try(context, conn_try, response, family);
  if (response && conn_try != requested) return leave(answer_unsupported(context, peer, nconn, requested, conn_try));

  const std::string app = app_data != nullptr ? app_data : "";
  int dir = 0;
  int last_try = -1;
  bool closed = false;
  bool may_continue = true;
  bool last_pass = false;
  // No try begins once the open's limit has passed.
  while (retryable(result) && may_continue && !closed && !context->stopping && !last_pass &&
         !sock_exchange_scope::current_expired()) {
    p2p_logl(P2P_LOG_DETAIL, "Num connection try %d\n", conn_try);
    int role = response ? P2P_ACCEPTOR : P2P_REQUESTER;
    if (conn_try != last_try) dir = 0;
    bool refused = false;
    if (p2pconn* record = p2pconn_find_lock(context, peer, false, 0)) {
      if (role == P2P_ACCEPTOR && conn_try > 0) {
        record_flag_wait(context, record, record->retry);
        if (record->retry && !record->closing && !context->stopping) {
          if (record->recvd_try != 0) {
            conn_try = record->recvd_try;
            dir = record->recvd_dir;
            p2p_logl(P2P_LOG_INFO, "Retrying with dir %d and try %d\n", dir, conn_try);
          }
        } else {
          refused = true;
        }
      }
      record->retry = false;
      if (record->closing) closed = true;
      p2pconn_unlock(record, 0);
    }
    conn_try = p2p_next_try(context, conn_try, response, family);
    transport = p2p_try_kind_of(context, conn_try < P2P_TRY_COUNT ? conn_try : P2P_LAST_TRY).transport;
    if (refused || conn_try >= limit || conn_try >= P2P_TRY_COUNT || context->stopping || closed) {
      if (!context->stopping) {
        if (refused && !closed) result = -53;
        else if (closed) result = -1;
      }
      break;
    }
    last_try = conn_try;
    p2pconn_try_request request{nconn, app, transport, role, conn_try, dir, ops, owner, info};
    if (dir == 0) {
      result = run_try(context, peer, request);
      if (p2pconn* record = p2pconn_find_lock(context, peer, false, 0)) {
        {
          std::lock_guard<std::recursive_mutex> lock(record->status_lock);
          if (!record->nconn.empty()) nconn = record->nconn;
        }
        if (record->closing) closed = true;
        p2pconn_unlock(record, 0);
      }
    }
    // A try that agreed on no cipher would agree on none in reverse either.
    if (result <= -50 && result != -P2P_ERR_NO_CIPHER && context->options.connection_reverse && !closed &&
        !context->stopping && !sock_exchange_scope::current_expired()) {
      p2p_logl(P2P_LOG_INFO, "Reverse %s\n", peer);
      const bool agreed = dir == 1;
      dir = 1;
      bool go_on = true;
      if (p2pconn* record = p2pconn_find_lock(context, peer, false, 0)) {
        {
          std::lock_guard<std::recursive_mutex> lock(record->status_lock);
          p2p_logl(P2P_LOG_DETAIL, "Status %d\n", record->status);
        }
        role = role == P2P_REQUESTER ? P2P_ACCEPTOR : P2P_REQUESTER;
        if (!agreed && role == P2P_ACCEPTOR) {
          record_flag_wait(context, record, record->reverse);
          go_on = record->reverse && !record->closing && !context->stopping;
        }
        record->reverse = false;
        if (record->closing) closed = true;
        p2pconn_unlock(record, 0);
      }
      if (go_on && !closed) {
        request.setup_role = role;
        request.dir = 1;
        request.nconn = nconn;
        result = run_try(context, peer, request);
      }
    }
    // f. The next try: the peer's, when it asked for a later one.
    int next = conn_try + 1;
    if (p2pconn* record = p2pconn_find_lock(context, peer, false, 0)) {
      if (record->recvd_try > conn_try) {
        p2p_logl(P2P_LOG_INFO, "Changing from try %d to received try %d\n", conn_try, record->recvd_try.load());
        next = record->recvd_try;
      }
      if (record->closing) closed = true;
      p2pconn_unlock(record, 0);
    }
    if (result < 0) preferred = -1;
    conn_try = p2p_next_try(context, next, response, family);
    if (conn_try >= limit) last_pass = true;
  }
  if (context->stopping && result >= 0) result = -1;
  // Telling the server of the close is no part of the open's time: it has
  // its own request limit, also once the open's limit has run out.
  const sock_outside_exchange closing;
  if (result <= -2) {
    p2p_logl(P2P_LOG_DETAIL, "******** CALLING CLOSE ERROR FROM OPEN CONN %s ************\n", peer);
    if (response)
      p2pconn_destroy(context, peer);
    else
      p2p_do_close(context, peer, 1);
  }
  return leave(result);
}

}  // namespace

int p2p_open(p2p_context* context, const char* peer, const char* app_data, int family, const p2p_conn_ops* ops,
             void* owner, p2p_conn_info* info) {
  // The whole open, every try and every wait of it, within the owner's
  // limit: a device whose links never come up costs the caller that long,
  // not the sum of the tries' own waits (a minute and a half).
  const int limit = context->open_limit_ms;
  const sock_exchange_scope open(limit > 0 ? limit : -1, nullptr);
  return open_connection(context, peer, "", app_data, family, ops, owner, info);
}

int p2p_open_response(p2p_context* context, const char* peer, const char* spec, const p2p_conn_ops* ops,
                      void* owner, p2p_conn_info* info) {
  if (spec == nullptr || *spec == '\0') return -1;
  return open_connection(context, peer, spec, nullptr, 0, ops, owner, info);
}

int p2p_close(p2p_context* context, const char* peer) { return p2p_do_close(context, peer, 0); }

int p2p_do_close(p2p_context* context, const char* peer, int disconnect_type) {
  const int state = context->state;
  if (state != kRunning && state != kStopping) {
    p2p_logl(P2P_LOG_INFO, "p2p close not in correct state %d\n", state);
    return -500;
  }
  if (peer == nullptr) return -1;
  p2p_logl(P2P_LOG_INFO, "In close p2pconn %s\n", peer);
  {
    std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
    for (p2pconn* record : context->conns)
      if (strcasecmp(record->peer.c_str(), peer) == 0) record->closing = true;
  }
  int result = -1;
  p2p_wake(context);
  if (p2pconn* record = p2pconn_find_lock(context, peer, false, 0)) {
    record->closing = true;
    if (!context->server_connected) p2p_logl(P2P_LOG_INFO, "%s: Server disconnected\n", peer);
    bool numbered;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      numbered = !record->nconn.empty();
    }
    if (numbered) {
      p2p_logl(P2P_LOG_INFO, "%s: Disconnect\n", peer);
      p2pconn_send_disconnect(record, disconnect_type);
      p2p_logl(P2P_LOG_DETAIL, "Sent disconnect %s\n", peer);
    }
    p2pconn_unlock(record, 0);
    result = p2pconn_destroy(context, peer);
  }
  p2p_logl(P2P_LOG_INFO, "End close p2pconn %s\n", peer);
  return result;
}

int p2p_get_peer_ip(p2p_context* context, const char* peer, char* out, std::size_t out_size) {
  if (context->state != kRunning) {
    p2p_logl(P2P_LOG_INFO, "p2p get ip not in correct state %d\n", context->state.load());
    return -500;
  }
  if (peer == nullptr || out == nullptr || out_size == 0) return -1;
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  for (p2pconn* record : context->conns) {
    if (strcasecmp(record->peer.c_str(), peer) != 0) continue;
    std::lock_guard<std::recursive_mutex> status(record->status_lock);
    if (record->status <= 13 || record->peer_ip.empty() || record->peer_ip.size() >= out_size) return -1;
    std::snprintf(out, out_size, "%s", record->peer_ip.c_str());
    return 0;
  }
  return -1;
}
