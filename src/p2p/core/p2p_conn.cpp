/*
 * Moves a peer connection's record through its statuses and its first error, and answers the
 * questions that decide whether a server command still applies to it. Setters take status_lock and
 * then ops_lock, and run the opener's callbacks with both held. The queries nest inside one
 * another and inside a caller's own hold because status_lock is recursive. ops_lock is not, so a
 * callback must not record a status or error on the same record.
 */
#include "p2p/core/p2p_conn.h"

#include <cstring>

#include "p2p/core/p2p_context.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"

namespace {

// A decimal number of at most 19 digits, or -1.
long long decimal(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 19) return -1;
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Signs, spaces and line ends are refused too, so "+5" gives -1 and a negative result can only
    // mean unusable text.
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
  }
  return value;
}

}  // namespace

namespace {

void set_status_locked(p2pconn* record, int status) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // An equal status passes this test, so recording the same one twice runs the callbacks twice.
  if (status < record->status) return;
  record->status = status;
  p2p_logl(P2P_LOG_INFO, "%s: Status %d\n", record->peer.c_str(), status);
  if (status == 7) {
    record->wait_ms = 0;
    record->phase = P2P_PHASE_READY;
  }
  if (status == 16) {
    record->phase = P2P_PHASE_CONNECTED;
    record->last_recv_ms = mono_ms();  // its idle time counts from here
    p2p_logl(P2P_LOG_INFO, "%s: Peer Connected %s\n", record->peer.c_str(), record->peer.c_str());
  }
  std::lock_guard<std::mutex> ops(record->ops_lock);
  if (record->conn_ops == nullptr) return;
  if (record->conn_ops->on_status != nullptr) record->conn_ops->on_status(record->peer.c_str(), record->owner);
  if (status == 16 && record->conn_ops->on_connected != nullptr)
    record->conn_ops->on_connected(record->peer.c_str(), record->owner);
}

}  // namespace

void p2pconn_set_status(p2pconn* record, int status) {
  set_status_locked(record, status);
  // A link in service now: the idle-link closer and the link's keep-alive
  // look at it (woken outside status_lock: their looks take it).
  if (status == 16 && record->context != nullptr) p2p_wake(record->context);
}

namespace {

void set_error_locked(p2pconn* record, int code, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // The first error wins: later ones often follow from it and would hide the cause.
  if (record->closing || record->error) return;
  record->error_code = code;
  record->error_text = text != nullptr ? text : "";
  p2p_logl(P2P_LOG_ERROR, "%s: Error Status %d\n", record->peer.c_str(), code);
  {
    std::lock_guard<std::mutex> ops(record->ops_lock);
    if (record->conn_ops != nullptr && record->conn_ops->on_error != nullptr)
      record->conn_ops->on_error(record->peer.c_str(), 0, code, text, record->owner);
  }
  // Set after the callback, so while on_error runs p2pconn_failed does not yet count this error.
  record->error = true;
}

}  // namespace

void p2pconn_set_error(p2pconn* record, int code, const char* text) {
  set_error_locked(record, code, text);
  if (record->context != nullptr) p2p_wake(record->context);
}

bool p2pconn_failed(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  return record->error || record->closing || record->busy || record->reverse || record->retry;
}

bool p2pconn_pending(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // Checked first, since a failed record keeps the phase it had when it failed.
  if (p2pconn_failed(record)) return false;
  if (record->phase == P2P_PHASE_REQUESTED) return record->status != 0;
  return record->phase == P2P_PHASE_READY;
}

bool p2pconn_negotiating(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  return record->status >= 1 && record->status <= 5;
}

bool p2pconn_accepts_error(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  return !p2pconn_failed(record) && (record->phase == P2P_PHASE_REQUESTED || record->phase == P2P_PHASE_READY);
}

std::mutex& p2pconn_lock_of(p2pconn* record, int kind) {
  if (kind == 1) return record->thread_lock;
  if (kind == 2) return record->setup_lock;
  // Kinds other than 1 and 2 end up here, not just 0.
  return record->use_lock;
}

bool p2pconn_matches(p2pconn* record, const char* connection, const char* conn_try, const char* dir) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // The connection number is compared as text, so "0120" does not match "120", while the try and
  // direction are compared as numbers and "03" matches 3.
  if (decimal(connection) < 0 || record->nconn != connection) return false;
  if (conn_try != nullptr && decimal(conn_try) != record->conn_try) return false;
  if (dir != nullptr && decimal(dir) != record->dir) return false;
  return true;
}
