/*
 * Looks up, tears down and counts what the context must outlive: the peer records in its list and
 * the detached threads with their client sockets. A lookup hands back a record with one of its
 * locks held, and a teardown unlists the record under conn_lock before it does the slow joins with
 * use_lock alone. The full stop sets its flags and shuts sockets down first, then destroys
 * records, waits for the thread count to reach zero and destroys again.
 */
#include "p2p/core/p2p_conn_table.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "p2p/core/p2p_data_path.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

// Under conn_lock.
p2pconn* find_record(p2p_context* context, const char* peer) {
  for (p2pconn* record : context->conns)
    if (strcasecmp(record->peer.c_str(), peer) == 0) return record;
  return nullptr;
}

}  // namespace

p2pconn* p2pconn_find_lock(p2p_context* context, const char* peer, bool keep_list_lock, int kind) {
  if (peer == nullptr) return nullptr;
  p2p_logl(P2P_LOG_DETAIL, "*************LOCKING CONN******** type %d\n", kind);
  // Each round searches the list afresh, since the record seen in the last one may have been freed
  // while conn_lock was open.
  for (;;) {
    context->conn_lock.lock();
    p2pconn* record = find_record(context, peer);
    if (record == nullptr) {
      context->conn_lock.unlock();
      return nullptr;
    }
    if (p2pconn_lock_of(record, kind).try_lock()) {
      if (!keep_list_lock) context->conn_lock.unlock();
      p2p_logl(P2P_LOG_DETAIL, "*************LOCKING CONN DONE******** type %d\n", kind);
      return record;
    }
    context->conn_lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void p2pconn_unlock(p2pconn* record, int kind) { p2pconn_lock_of(record, kind).unlock(); }

int p2pconn_destroy(p2p_context* context, const char* peer) {
  {
    // Marked before the wait for use_lock: an open holds that lock for its whole try and gives it
    // up early only when it sees closing.
    std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
    if (p2pconn* record = find_record(context, peer)) record->closing = true;
  }
  p2pconn* record = p2pconn_find_lock(context, peer, true, 0);
  if (record == nullptr) return -1;
  record->closing = true;  // a reset record may have cleared it in between
  p2p_wake(context);
  p2p_logl(P2P_LOG_INFO, "%s: Closing conn\n", record->peer.c_str());
  // Unlisted while conn_lock is still held, so no new lookup can find the record; conn_lock is
  // then let go before the joins, which may take long.
  context->conns.erase(std::find(context->conns.begin(), context->conns.end(), record));
  context->conn_lock.unlock();
  p2pconn_release(record);
  const std::string name = record->peer;
  // A locked mutex must not be destroyed, so use_lock is given up just before the delete. Lookups
  // only try it under conn_lock, and the record is no longer listed there.
  record->use_lock.unlock();
  delete record;
  p2p_logl(P2P_LOG_INFO, "%s: Closed conn\n", name.c_str());
  return 0;
}

void p2pconn_release(p2pconn* record) {
  // A link thread blocked on the socket wakes up at the shutdown; it closes
  // only after the join, so the number is not reused while a thread uses it.
  const int fd = record->sock.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(record->thread_lock);
    if (record->connect_thread.joinable()) record->connect_thread.join();
    p2p_logl(P2P_LOG_INFO, "***** Join thread In***** ppconn->st\n");
    if (record->accept_thread.joinable()) record->accept_thread.join();
    p2p_logl(P2P_LOG_INFO, "***** Join thread Out***** ppconn->st\n");
  }
  // The route's thread reads the socket: the route goes first, then the
  // socket, the ciphers and the keys.
  p2pconn_release_link(record);
  // The exchange leaves -1 behind, so a second release cannot close a number that the system has
  // given out again.
  sock_close(record->sock.exchange(-1));
  { std::lock_guard<std::mutex> wait_request(record->setup_lock); }
  // The peer name is not cleared: p2pconn_destroy still logs it, and a reused record keeps it.
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  record->enc_state = 0;
  record->enc_type = 0;
  record->peer_ip.clear();
  record->direct_addr.clear();
  record->peer_addr.clear();
  record->my_addr.clear();
  record->seen_addr.clear();
  record->error_text.clear();
  record->app_data.clear();
  record->nconn.clear();
  record->my_name.clear();
  record->connect_as.clear();
}

void p2p_start_detached(p2p_context* context, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(context->detached_lock);
    // Counted before the thread exists, so a stop cannot see zero between the start and the
    // thread's first step.
    ++context->detached_threads;
  }
  auto finished = [context] {
    // The last touch of the context: the stop may free it once it sees zero.
    std::lock_guard<std::mutex> lock(context->detached_lock);
    --context->detached_threads;
    context->detached_done.notify_all();
  };
  try {
    std::thread([body = std::move(body), finished]() mutable {
      body();
      // Destroys what the body captured while the thread still counts, and so while the context
      // still exists.
      body = nullptr;
      finished();
    }).detach();
  } catch (...) {
    finished();  // no thread: a stop must not wait for it
    throw;
  }
}

void p2p_track_client_sock(p2p_context* context, int sock) {
  std::lock_guard<std::mutex> lock(context->detached_lock);
  context->client_socks.push_back(sock);
  // The stop sets stopping before it walks the list under this lock. A socket added before the
  // walk is shut down there, a later one here.
  if (context->stopping) ::shutdown(sock, SHUT_RDWR);
}

// To be called before the socket is closed, or a stop could shut down a reused number. An unlisted
// socket is ignored.
void p2p_untrack_client_sock(p2p_context* context, int sock) {
  std::lock_guard<std::mutex> lock(context->detached_lock);
  auto& socks = context->client_socks;
  auto found = std::find(socks.begin(), socks.end(), sock);
  if (found != socks.end()) socks.erase(found);
}

int p2p_detached_count(p2p_context* context) {
  std::lock_guard<std::mutex> lock(context->detached_lock);
  return context->detached_threads;
}

void p2pconn_stop_all(p2p_context* context) {
  context->stopping = true;
  p2p_wake(context);
  {
    std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
    // All sockets are shut down before the first destroy, so the threads of every record wind down
    // together and not one record at a time.
    for (p2pconn* record : context->conns) {
      record->closing = true;
      const int fd = record->sock.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  {
    std::lock_guard<std::mutex> lock(context->detached_lock);
    for (int fd : context->client_socks) ::shutdown(fd, SHUT_RDWR);
  }
  auto destroy_all = [context] {
    for (;;) {
      std::string peer;
      {
        std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
        if (context->conns.empty()) return;
        // Only the name leaves the locked block. p2pconn_destroy unlocks the recursive conn_lock
        // once, which would not free it for other threads if it were held here as well.
        peer = context->conns.front()->peer;
      }
      p2pconn_destroy(context, peer.c_str());
    }
  };
  destroy_all();
  {
    std::unique_lock<std::mutex> lock(context->detached_lock);
    context->detached_done.wait(lock, [context] { return context->detached_threads == 0; });
  }
  destroy_all();  // a record an open request made while the stop ran
}
