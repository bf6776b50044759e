/*
 * Runs one try of a peer connection from a new or reused record to its result. The calling thread
 * negotiates with the server while it holds the context's open_lock, lets that go, and then polls
 * the record until its state is no longer pending or a limit passes. What happens meanwhile
 * reaches it through the record's fields, and each pass of the main loop begins by judging them,
 * so success too is reported only after one more look. The caller enters with conn_lock held, and
 * with use_lock as well for a reused record; both are released by the time the try returns.
 */
#include "p2p/core/p2p_conn_try.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"

namespace {

constexpr int kPortAttempts = 4;
constexpr std::size_t kAppDataMax = 255;

// A random back-off of the minimum plus 0 to steps - 1 whole steps: with a minimum of 100, a step
// of 50 and 4 tries it is 100, 150, 200 or 250 ms. The lower bound of 1 keeps the remainder from
// dividing by zero, and the generator is per thread, so it needs no lock.
int busy_interval_ms() {
  thread_local std::minstd_rand generator(std::random_device{}());
  const p2p_timings& t = p2p_timing();
  const int steps = std::max(1, t.busy_tries.load());
  return t.busy_min_ms + t.busy_step_ms * static_cast<int>(generator() % static_cast<unsigned>(steps));
}

// Text that does not fit is cut to size - 1 characters; the result ends with a zero byte either
// way.
void copy_bounded(char* out, std::size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

void fill_info(p2pconn* record, p2p_conn_info* info) {
  p2p_logl(P2P_LOG_DETAIL, "Populating remote P2P connection information\n");
  p2p_context* context = record->context;
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // Reports the link as local, with the direct address and method 2, whatever the try was.
  // conn_try and conn_type still tell the real one.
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

// The open reads and calls the ops under ops_lock, so a look after this finds null and calls
// nothing. Runs at the end of every try, a successful one included.
void clear_ops(p2pconn* record) {
  std::lock_guard<std::mutex> lock(record->ops_lock);
  record->conn_ops = nullptr;
  record->owner = nullptr;
}

// Resets a reused record to a fresh one (its peer name stays). Its threads
// are joined and its resources released already.
void reset_record(p2pconn* record) {
  // Takes the locks in the same order as the set-up in p2pconn_open_try: thread_lock and
  // setup_lock together, status_lock last.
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
    // Asked again on each attempt, since a close or stop may come while the last one was
    // connecting.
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
      // Peers reach such an acceptor through the shared forward port, so the record gets no link
      // socket of its own and link stays -1.
      if (context->forward_running && record->setup_role == P2P_ACCEPTOR) {
        listen_port = context->options.forward_port;
      } else {
        // The link listens one port above the server socket: 40000 to the server gives 40001 for
        // the link.
        listen_port = my_port + 1;
        link = sock_make(listen_port, false);
        if (link < 0) {
          p2p_logl(P2P_LOG_INFO, "%s: Error getting port\n", record->peer.c_str());
          sock_close(fd);
          // After the third failed bind the fourth and last attempt moves away: with my_port 40000
          // it starts from 40020.
          if (++bind_failures >= 3) base = my_port + 20;
          continue;
        }
      }
      *server_sock = fd;
    } else {
      // The first socket served to learn the local address and port. It must be closed before the
      // link socket can bind the same port; if another program takes the port in between, the next
      // attempt starts over.
      sock_close(fd);
      listen_port = my_port;
      link = sock_make(my_port, true);
      if (link < 0) {
        p2p_logl(P2P_LOG_WARNING, "%s: Error binding socket\n", record->peer.c_str());
        continue;
      }
      *server_sock = link;
    }
    // Stored before closing is read. A stop sets closing before it reads sock, so either it finds
    // this socket or the next line sees the flag.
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

}  // namespace

// A null record means that the peer is not in the table; a new one is added without a search.
// Returns 0 over the internet, 1 through the relay, 2 on the local network, -1 when closed or
// stopped, else the negated error code.
int p2pconn_open_try(p2p_context* context, const char* peer, p2pconn* record, const p2pconn_try_request& request) {
  log_time();
  p2p_logl(P2P_LOG_INFO, "%s: In open p2pconn %s %s %d %d %d %d\n", peer, peer, request.nconn.c_str(),
           request.transport, request.setup_role, request.conn_try, request.dir);
  const p2p_try_kind kind = p2p_try_kind_of(context, request.conn_try);
  if (record != nullptr) {
    // The old link's threads end when they see closing, so it is set before the release joins
    // them; reset_record clears it for the new try.
    record->closing = true;
    p2p_wake(context);
    p2pconn_release(record);
    reset_record(record);
  } else {
    record = new p2pconn();
    record->context = context;
    record->peer = peer;
    // Puts a new record in the same state as a reused one, so that finish unlocks use_lock exactly
    // once in both cases.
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
    // Taken from the request and not from kind, which follows this side's options: try 2 can be
    // TCP on one side and UDP on the other.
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
  // From here on use_lock alone keeps the record alive, as p2pconn_destroy has to get it before it
  // frees anything. Other peers can be looked up during the waits below.
  context->conn_lock.unlock();
  p2p_logl(P2P_LOG_DETAIL, "*************UNLOCKED PLC******** %s\n", peer);

  if (!p2pconn_failed(record)) {
    // The callbacks run while this thread holds use_lock and ops_lock, so they must not destroy
    // this peer's record from within.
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
  // May be called repeatedly, as the flags show what is still held. For UDP the server socket is
  // also the link socket and belongs to the record, so it is not closed here.
  auto release_held = [&] {
    if (holds_setup) record->setup_lock.unlock();
    if (holds_open) context->open_lock.unlock();
    holds_setup = holds_open = false;
    if (!udp) sock_close(server_sock);
    server_sock = -1;
  };
  // The use_lock goes last: a waiting destroy may free the record right after it, so nothing may
  // touch the record once finish has run.
  auto finish = [&](int result) {
    release_held();
    clear_ops(record);
    record->use_lock.unlock();
    return result;
  };
  // Closing outranks an error: it gives -1 and sends no connect error.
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
      // Copied out so that status_lock is not held during the send. An error that came from the
      // server is not sent back to it, and without a connection number there is nothing to name.
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      code = record->error_code;
      numbered = !record->nconn.empty();
    }
    p2p_logl(P2P_LOG_ERROR, "%s: Error code %d\n", peer, code);
    if (code != P2P_ERR_SERVER_CONNECT_ERROR && numbered) p2pconn_send_connect_error(record, code);
    return finish(-code);
  };

  // Set when a pass has nothing left to do, even if it failed. A plain success takes two passes:
  // one negotiates and waits, the next finds no flag raised and returns.
  bool done = false;
  for (;;) {
    // a. The flags, in this order.
    if (record->closing) {
      p2p_logl(P2P_LOG_INFO, "%s: Close\n", peer);
      return finish(-1);
    }
    // Reverse and retry end the try with codes of their own; what to run next is decided by the
    // caller.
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
      // Polled and not waited for, so a failure, a stop or the open's limit can end the queueing.
      // Reaching the limit sets no error here; the readiness wait below checks the same limit.
      while (!(holds_open = context->open_lock.try_lock())) {
        if (p2pconn_failed(record) || context->stopping || sock_exchange_scope::current_expired()) break;
        sleep_ms(10);
      }
      if (holds_open) {
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        record->error = false;
      }
    } else {
      while (!(holds_open = context->open_lock.try_lock())) {
        if (p2pconn_failed(record) || context->stopping) break;
        // Raised before the busy message goes out, so an answer that comes quickly is not lost.
        // The wait ends when another thread lowers it, and the lock is then tried again.
        record->waiting_busy = true;
        p2pconn_send_busy(record);
        int waited = 0;
        while (record->waiting_busy && !p2pconn_failed(record) && !context->stopping &&
               waited < p2p_timing().busy_max_ms && !sock_exchange_scope::current_expired()) {
          sleep_ms(10);
          waited += 10;
        }
        // A flag still up after the full time means that no answer came; leaving the wait for a
        // failure or a stop sets no error here.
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
      // Held from the making of the ports to the server's answer. p2pconn_release passes through
      // this lock before it clears the record's addresses, so it cannot do so in the middle of a
      // request.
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
          // A refusal keeps its own code; other negative results become the general request error.
          p2pconn_set_error(record, sent == -51 ? P2P_ERR_REFUSED : P2P_ERR_REQUEST, nullptr);
        } else {
          p2pconn_set_status(record, requester ? 2 : 4);
          p2pconn_set_status(record, 5);
        }
      }
      // Given up before the long wait, so another open can negotiate while this one waits for its
      // link. For TCP this also closes the socket to the server.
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
      // The phase picks the limit: accept_ready_ms while still at requested, connect_ready_ms
      // after that. This loop does not restart the count when the phase moves on. With a step of
      // 50 and a limit of 1000 the time-out comes at 1050, on the 21st step.
      while (p2pconn_pending(record) && !context->stopping) {
        sleep_ms(step);
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        record->wait_ms += step;
        // The open's own limit (p2p_open's deadline) ends the wait as the
        // readiness limits do.
        if ((record->phase == P2P_PHASE_REQUESTED && record->wait_ms > p2p_timing().accept_ready_ms) ||
            (record->phase > P2P_PHASE_REQUESTED && record->wait_ms > p2p_timing().connect_ready_ms) ||
            sock_exchange_scope::current_expired()) {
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
          // The phase tells the two time-outs apart: past requested it was the link that failed to
          // come up, otherwise the connect command did not arrive.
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
      // Busy leads to another request only when it stands alone; with any other flag up, the
      // checks at the top of the loop decide.
      only_busy = record->busy && !record->error && !record->closing && !record->reverse && !record->retry;
    }
    if (!only_busy) {
      done = true;
      continue;
    }
    p2p_logl(P2P_LOG_WARNING, "%s: Busy\n", peer);
    // With a limit of 3, three busy answers are each followed by a new request and the fourth ends
    // the try.
    if (++record->busy_count > p2p_timing().busy_limit || !requester || sock_exchange_scope::current_expired()) {
      // An acceptor told busy has no link either: the try fails as busy.
      p2pconn_set_error(record, P2P_ERR_BUSY, nullptr);
      record->busy = false;
      continue;
    }
    const int interval = busy_interval_ms();
    p2p_logl(P2P_LOG_DETAIL, "%s: busy interval %d\n", peer, interval);
    // Lowered before the next request, whose outcome would otherwise be judged busy by the old
    // answer.
    record->busy = false;
    int slept = 0;
    const int step = p2p_timing().ready_step_ms;
    // Sleeps in whole steps so that a close or stop is noticed soon; an interval of 130 with a
    // step of 50 lasts 150 ms.
    while (slept < interval && !p2pconn_failed(record) && !context->stopping &&
           !sock_exchange_scope::current_expired()) {
      sleep_ms(step);
      slept += step;
    }
    p2p_logl(P2P_LOG_DETAIL, "%s: busy timeout %d\n", peer, slept);
    // Puts the record back to where a first request starts, so accept_ready_ms applies again. The
    // next pass makes new ports, and a peer_ip from an exchange that got past status 5 is dropped.
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    if (record->status > 5) record->peer_ip.clear();
    record->phase = P2P_PHASE_REQUESTED;
    record->status = 0;
  }
}

