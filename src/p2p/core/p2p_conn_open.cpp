#include "p2p/core/p2p_conn_open.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

constexpr int kRunning = 2;
constexpr int kStopping = 5;
constexpr int kPortAttempts = 4;
constexpr std::size_t kAppDataMax = 255;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int busy_interval_ms() {
  thread_local std::minstd_rand generator(std::random_device{}());
  const p2p_timings& t = p2p_timing();
  const int steps = std::max(1, t.busy_tries.load());
  return t.busy_min_ms + t.busy_step_ms * static_cast<int>(generator() % static_cast<unsigned>(steps));
}

void copy_bounded(char* out, std::size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// Retryable results: -100 and below, and -99 to -50 except -51 and -52.
bool retryable(int result) { return result <= -100 || (result <= -50 && result != -51 && result != -52); }

struct try_request {
  std::string nconn;
  std::string app_data;
  int transport = P2P_TCP;
  int setup_role = P2P_REQUESTER;
  int conn_try = 0;
  int dir = 0;
  const p2p_conn_ops* ops = nullptr;
  void* owner = nullptr;
  p2p_conn_info* info = nullptr;
};

void fill_info(p2pconn* record, p2p_conn_info* info) {
  p2p_logl(P2P_LOG_DETAIL, "Populating remote P2P connection information\n");
  p2p_context* context = record->context;
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  const bool as_lan = context->options.report_as_lan_conn_method && !record->direct_addr.empty();
  std::memset(info, 0, sizeof *info);
  copy_bounded(info->peer, sizeof info->peer, record->peer);
  copy_bounded(info->peer_ip, sizeof info->peer_ip, record->peer_ip);
  copy_bounded(info->peer_addr, sizeof info->peer_addr, as_lan ? record->direct_addr : record->peer_addr);
  info->conn_try = record->conn_try;
  info->conn_type = record->conn_type;
  info->dir = record->dir;
  info->method = as_lan ? 2 : p2p_try_kind_of(context, record->conn_try).method;
  info->setup_role = record->setup_role;
  info->setup_role_again = record->setup_role;
  info->enc_type = record->enc_type;
  copy_bounded(info->connect_as, sizeof info->connect_as, record->connect_as);
  info->version = record->version;
  p2p_logl(P2P_LOG_DETAIL,
           "Finished populating remote P2P connection information\nconnectAsName:%s\nconnectionVersion:%d\n",
           info->connect_as, info->version);
}

void clear_ops(p2pconn* record) {
  std::lock_guard<std::mutex> lock(record->ops_lock);
  record->conn_ops = nullptr;
  record->owner = nullptr;
}

// Resets a reused record to a fresh one (its peer name stays). Its threads
// are joined and its resources released already.
void reset_record(p2pconn* record) {
  std::scoped_lock locks(record->thread_lock, record->setup_lock);
  std::lock_guard<std::recursive_mutex> status(record->status_lock);
  record->phase = P2P_PHASE_INITIAL;
  record->status = 0;
  record->wait_ms = 0;
  record->error = false;
  record->error_code = -2;
  record->error_text.clear();
  record->setup_role = P2P_REQUESTER;
  record->role = -1;
  record->busy = false;
  record->waiting_busy = false;
  record->reverse = false;
  record->retry = false;
  record->recvd_try = 0;
  record->recvd_dir = 0;
  record->my_port = -1;
  record->listen_port = 0;
  record->peer_port = 0;
  record->connected_reported = false;
  record->accepted = false;
  record->busy_count = 0;
  record->closing = false;
}

// Allocates the try's ports: the socket to the server (TCP: closed after the
// request; UDP: also the link socket) and the link socket. 0, or -1.
int allocate_ports(p2pconn* record, int* server_sock) {
  p2p_context* context = record->context;
  const bool udp = record->conn_type == P2P_UDP;
  int base = 0;
  int bind_failures = 0;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (record->closing || context->stopping) return -1;
    const int fd = sock_open_ex(base, context->server_addr.c_str(), p2p_param_peer_port(), 0, udp, !udp, false);
    if (fd < 0) {
      p2p_logl(P2P_LOG_WARNING, "%s: Error connecting to server\n", record->peer.c_str());
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
      p2p_logl(P2P_LOG_WARNING, "%s: Error getting my address\n", record->peer.c_str());
      sock_close(fd);
      continue;
    }
    const std::string my_addr = addr_to_text(local.sin_addr);
    const int my_port = ntohs(local.sin_port);
    p2p_logl(P2P_LOG_INFO, "%s: miaddr %s\n", record->peer.c_str(), my_addr.c_str());
    p2p_logl(P2P_LOG_INFO, "%s: miport %d\n", record->peer.c_str(), my_port);
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      record->my_addr = my_addr;
      record->my_port = my_port;
      record->seen_addr = my_addr;
    }
    int listen_port;
    int link = -1;
    if (!udp) {
      if (context->forward_running && record->setup_role == P2P_ACCEPTOR) {
        listen_port = context->options.forward_port;
      } else {
        listen_port = my_port + 1;
        link = sock_make(listen_port, false);
        if (link < 0) {
          p2p_logl(P2P_LOG_INFO, "%s: Error getting port\n", record->peer.c_str());
          sock_close(fd);
          if (++bind_failures >= 3) base = my_port + 20;
          continue;
        }
      }
      *server_sock = fd;
    } else {
      sock_close(fd);
      listen_port = my_port;
      link = sock_make(my_port, true);
      if (link < 0) {
        p2p_logl(P2P_LOG_WARNING, "%s: Error binding socket\n", record->peer.c_str());
        continue;
      }
      *server_sock = link;
    }
    record->sock = link;
    if (record->closing) ::shutdown(link, SHUT_RDWR);  // a stop that ran in between
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    record->listen_port = listen_port;
    p2p_logl(P2P_LOG_INFO, "%s: psockfd = %d\n", record->peer.c_str(), link);
    p2p_logl(P2P_LOG_INFO, "%s: p2p addr %s\n", record->peer.c_str(), my_addr.c_str());
    p2p_logl(P2P_LOG_INFO, "%s: p2p port %d\n", record->peer.c_str(), listen_port);
    return 0;
  }
  p2p_logl(P2P_LOG_ERROR, "%s: Error allocating ports\n", record->peer.c_str());
  return -1;
}

// One try on the record (p2pconn_open_try). Called with conn_lock held and,
// for an existing record, its use_lock; releases both.
int open_try(p2p_context* context, const char* peer, p2pconn* record, const try_request& request) {
  log_time();
  p2p_logl(P2P_LOG_INFO, "%s: In open p2pconn %s %s %d %d %d %d\n", peer, peer, request.nconn.c_str(),
           request.transport, request.setup_role, request.conn_try, request.dir);
  const p2p_try_kind kind = p2p_try_kind_of(context, request.conn_try);
  if (record != nullptr) {
    record->closing = true;
    p2pconn_release(record);
    reset_record(record);
  } else {
    record = new p2pconn();
    record->context = context;
    record->peer = peer;
    record->use_lock.lock();
    context->conns.push_back(record);
  }
  {
    std::scoped_lock locks(record->thread_lock, record->setup_lock);
    std::lock_guard<std::recursive_mutex> status(record->status_lock);
    record->direct = kind.direct;
    record->assisted = request.conn_try > 3;
    record->conn_try = request.conn_try;
    record->dir = request.dir;
    record->phase = P2P_PHASE_OPENING;
    record->my_name = context->username;
    record->connect_as = context->username;
    record->version = 3;
    record->nconn = request.nconn;
    record->app_data = request.app_data.substr(0, kAppDataMax);
    record->conn_type = request.transport;
    record->setup_role = request.setup_role;
    record->enc_state = context->options.encryption ? 1 : 0;
    {
      std::lock_guard<std::mutex> ops(record->ops_lock);
      record->conn_ops = request.ops;
      record->owner = request.owner;
    }
    record->phase = P2P_PHASE_REQUESTED;
  }
  p2p_logl(P2P_LOG_DETAIL, "%s: nconn = %s\n", peer, request.nconn.c_str());
  context->conn_lock.unlock();
  p2p_logl(P2P_LOG_DETAIL, "*************UNLOCKED PLC******** %s\n", peer);

  if (!p2pconn_failed(record)) {
    std::lock_guard<std::mutex> ops(record->ops_lock);
    if (record->conn_ops != nullptr && record->conn_ops->on_opening != nullptr)
      record->conn_ops->on_opening(peer, record->owner);
    if (record->conn_ops != nullptr && record->conn_ops->on_setup != nullptr)
      record->conn_ops->on_setup(peer, request.setup_role == P2P_REQUESTER ? 7 : 8, record->owner);
  }
  p2p_logl(P2P_LOG_DETAIL, "%s: Before opened\n", peer);

  const bool requester = request.setup_role == P2P_REQUESTER;
  const bool udp = request.transport == P2P_UDP;
  bool holds_open = false;
  bool holds_setup = false;
  int server_sock = -1;
  auto release_held = [&] {
    if (holds_setup) record->setup_lock.unlock();
    if (holds_open) context->open_lock.unlock();
    holds_setup = holds_open = false;
    if (!udp) sock_close(server_sock);
    server_sock = -1;
  };
  auto finish = [&](int result) {
    release_held();
    clear_ops(record);
    record->use_lock.unlock();
    return result;
  };
  auto end_with_error = [&]() {
    if (record->closing) {
      p2p_logl(P2P_LOG_INFO, "%s: Close\n", peer);
      return finish(-1);
    }
    p2p_logl(P2P_LOG_INFO, "%s: Error\n", peer);
    release_held();
    int code;
    bool numbered;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      code = record->error_code;
      numbered = !record->nconn.empty();
    }
    p2p_logl(P2P_LOG_ERROR, "%s: Error code %d\n", peer, code);
    if (code != P2P_ERR_SERVER_CONNECT_ERROR && numbered) p2pconn_send_connect_error(record, code);
    return finish(-code);
  };

  bool done = false;
  for (;;) {
    // a. The flags, in this order.
    if (record->closing) {
      p2p_logl(P2P_LOG_INFO, "%s: Close\n", peer);
      return finish(-1);
    }
    if (record->reverse) {
      p2p_logl(P2P_LOG_WARNING, "%s: Reverse\n", peer);
      p2pconn_set_error(record, P2P_ERR_REVERSE, nullptr);
      return end_with_error();
    }
    if (record->retry) {
      p2p_logl(P2P_LOG_WARNING, "%s: Retry\n", peer);
      p2pconn_set_error(record, P2P_ERR_RETRY, nullptr);
      return end_with_error();
    }
    bool failed;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      failed = record->error;
    }
    if (failed) return end_with_error();
    release_held();
    // b. Done, or stopping: a stop never counts as a connection.
    if (context->stopping) {
      p2p_logl(P2P_LOG_INFO, "%s: Close\n", peer);
      return finish(-1);
    }
    if (done) {
      if (request.info != nullptr) fill_info(record, request.info);
      const int result = record->assisted ? 1 : record->direct ? 2 : 0;
      return finish(result);
    }
    // c. One try at a time negotiates with the server.
    p2p_logl(P2P_LOG_DETAIL, "%s: Before cpmutex %s\n", peer, peer);
    if (requester) {
      while (!(holds_open = context->open_lock.try_lock())) {
        if (p2pconn_failed(record) || context->stopping) break;
        sleep_ms(10);
      }
      if (holds_open) {
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        record->error = false;
      }
    } else {
      while (!(holds_open = context->open_lock.try_lock())) {
        if (p2pconn_failed(record) || context->stopping) break;
        record->waiting_busy = true;
        p2pconn_send_busy(record);
        int waited = 0;
        while (record->waiting_busy && !p2pconn_failed(record) && !context->stopping &&
               waited < p2p_timing().busy_max_ms) {
          sleep_ms(10);
          waited += 10;
        }
        if (record->waiting_busy && waited >= p2p_timing().busy_max_ms) {
          p2p_logl(P2P_LOG_ERROR, "%s: Error waiting for busy\n", peer);
          p2pconn_set_error(record, P2P_ERR_BUSY_WAIT, nullptr);
        }
        record->waiting_busy = false;
      }
    }
    p2p_logl(P2P_LOG_DETAIL, "%s: After cpmutex %s\n", peer, peer);
    if (holds_open && !p2pconn_failed(record)) {
      // d-h. Ports, the request and its answer.
      p2p_logl(P2P_LOG_DETAIL, "%s: Before ncmutex\n", peer);
      record->setup_lock.lock();
      holds_setup = true;
      p2p_logl(P2P_LOG_DETAIL, "%s: Before psockfd\n", peer);
      if (allocate_ports(record, &server_sock) != 0) {
        p2pconn_set_error(record, P2P_ERR_PORTS, nullptr);
      } else {
        p2pconn_set_status(record, 1);
        p2p_logl(P2P_LOG_INFO, "%s: setup role %d\n", peer, request.setup_role);
        const std::string words = p2p_try_words(context, request.conn_try, request.dir);
        if (requester)
          p2p_log("%s: Connect request %s\n", peer, words.c_str());
        else
          p2p_log("%s: Connect accept %s\n", peer, words.c_str());
        const int sent =
            p2pconn_send_connect(record, server_sock, requester ? CMD_CONNECT_REQUEST : CMD_CONNECT_ACCEPT);
        if (sent < 0) {
          p2p_logl(P2P_LOG_DETAIL, "%s: rscval %d\n", peer, sent);
          p2pconn_set_error(record, sent == -51 ? P2P_ERR_REFUSED : P2P_ERR_REQUEST, nullptr);
        } else {
          p2pconn_set_status(record, requester ? 2 : 4);
          p2pconn_set_status(record, 5);
        }
      }
      release_held();
    }
    if (!p2pconn_failed(record)) {
      // i. Wait for the connect command and the link.
      {
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        record->wait_ms = 0;
      }
      const int step = p2p_timing().ready_step_ms;
      bool timed_out = false;
      while (p2pconn_pending(record) && !context->stopping) {
        sleep_ms(step);
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        record->wait_ms += step;
        if ((record->phase == P2P_PHASE_REQUESTED && record->wait_ms > p2p_timing().accept_ready_ms) ||
            (record->phase > P2P_PHASE_REQUESTED && record->wait_ms > p2p_timing().connect_ready_ms)) {
          timed_out = true;
          break;
        }
      }
      p2p_logl(P2P_LOG_INFO, "%s: Exited connection ready loop\n", peer);
      if (timed_out) {
        p2p_logl(P2P_LOG_WARNING, "%s: Timeout\n", peer);
        int phase;
        {
          std::lock_guard<std::recursive_mutex> lock(record->status_lock);
          phase = record->phase;
        }
        p2pconn_set_error(record, phase > P2P_PHASE_REQUESTED ? P2P_ERR_LINK_TIMEOUT : P2P_ERR_NO_CONNECT_COMMAND,
                          nullptr);
      }
    }
    // j. Busy: back off and ask again, at most busy_limit times.
    bool only_busy;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      only_busy = record->busy && !record->error && !record->closing && !record->reverse && !record->retry;
    }
    if (!only_busy) {
      done = true;
      continue;
    }
    p2p_logl(P2P_LOG_WARNING, "%s: Busy\n", peer);
    if (++record->busy_count > p2p_timing().busy_limit || !requester) {
      // An acceptor told busy has no link either: the try fails as busy.
      p2pconn_set_error(record, P2P_ERR_BUSY, nullptr);
      record->busy = false;
      continue;
    }
    const int interval = busy_interval_ms();
    p2p_logl(P2P_LOG_DETAIL, "%s: busy interval %d\n", peer, interval);
    record->busy = false;
    int slept = 0;
    const int step = p2p_timing().ready_step_ms;
    while (slept < interval && !p2pconn_failed(record) && !context->stopping) {
      sleep_ms(step);
      slept += step;
    }
    p2p_logl(P2P_LOG_DETAIL, "%s: busy timeout %d\n", peer, slept);
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    if (record->status > 5) record->peer_ip.clear();
    record->phase = P2P_PHASE_REQUESTED;
    record->status = 0;
  }
}

// Runs a try on the peer's record (found with its use_lock, or made).
int run_try(p2p_context* context, const char* peer, const try_request& request) {
  p2pconn* record = p2pconn_find_lock(context, peer, true, 0);
  if (record == nullptr) context->conn_lock.lock();
  return open_try(context, peer, record, request);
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
    if (record->retry || record->reverse || record->closing || context->stopping) break;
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
  while (retryable(result) && may_continue && !closed && !context->stopping && !last_pass) {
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
    try_request request{nconn, app, transport, role, conn_try, dir, ops, owner, info};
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
    if (result <= -50 && context->options.connection_reverse && !closed && !context->stopping) {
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
