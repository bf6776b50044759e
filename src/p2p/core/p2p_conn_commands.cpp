// The server's commands about peer connections and the detached threads they
// start (open requests, forward-port clients).
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/core/p2p_conn_links.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTextMax = 255;

// The fields of one command, each checked before anything uses it.
struct command_fields {
  std::string connection;
  std::string peer;
  // Pointers from the list lookup, used only while the command is being handled; the detached open
  // thread gets string copies instead.
  const char* conn_try = nullptr;  // the texts as given (matching), null when missing
  const char* conn_dir = nullptr;
  // Once read_common has succeeded, -1 in these two means that the field was missing, since an
  // unusable value drops the whole command.
  int try_number = -1;
  int dir_number = -1;
  p2p_list* list = nullptr;

  // The value without a line end; null when missing.
  const char* get(const char* key) const { return kv_get(list, key); }
};

// A small decimal number in [low, high], else -1.
int small_number(const char* text, int low, int high) {
  const std::string value = kv_value_text(text);
  // At most nine digits reach atoi, and 999999999 still fits an int. Leading zeros are accepted,
  // so "007" reads as 7. As -1 reports failure, low must not be negative.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int number = std::atoi(value.c_str());
  return number >= low && number <= high ? number : -1;
}

bool printable(const std::string& text) {
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 names pass.
  // Empty text passes as well; read_common refuses an empty name itself.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// An address a link may go to: dotted IPv4, not unspecified, broadcast or
// multicast.
bool link_address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const std::uint32_t host = ntohl(address.s_addr);
  return host != 0 && host != 0xffffffffu && (host >> 28) != 0xe;
}

// The common fields: "connection" (1 to 19 digits), "peer" (a printable name
// of at most 255 bytes), and, when present, "conn_try" 0..7 and "conn_dir" 0
// or 1. False when one fails.
bool read_common(p2p_list* list, command_fields* out) {
  out->list = list;
  out->connection = kv_value_text(kv_get(list, "connection"));
  out->peer = kv_value_text(kv_get(list, "peer"));
  if (out->connection.empty() || out->connection.size() > P2P_CONN_NUMBER_DIGITS_MAX ||
      out->connection.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (out->peer.empty() || out->peer.size() > kNameMax || !printable(out->peer)) return false;
  // The checked number and the text as given are both kept: connect_request compares numbers,
  // p2pconn_matches takes texts.
  if (const char* text = kv_get(list, "conn_try")) {
    out->try_number = small_number(text, 0, P2P_LAST_TRY);
    if (out->try_number < 0) return false;
    out->conn_try = text;
  }
  if (const char* text = kv_get(list, "conn_dir")) {
    out->dir_number = small_number(text, 0, 1);
    if (out->dir_number < 0) return false;
    out->conn_dir = text;
  }
  // Only connect_request reads app_data, but an oversized one drops any command that carries it.
  if (const char* app = kv_get(list, "app_data"))
    if (kv_value_text(app).size() > kTextMax) return false;
  return true;
}

unsigned long long connection_number(const std::string& text) {
  // No number yet counts as 0, below every positive number the server can give. Nineteen digits
  // stay under the unsigned 64-bit limit of about 1.8e19, so the order of two numbers is kept.
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// Runs on a detached thread, so the application's callback may take its time without holding up
// the command reader. With app_ops set, answering the request is left to the application;
// otherwise the response is opened here. has_app_data keeps a missing app_data (null) apart from
// an empty one.
void open_request_thread(p2p_context* context, const std::string& peer, const std::string& spec,
                         const std::string& app_data, bool has_app_data) {
  p2p_logl(P2P_LOG_DETAIL,
           "Open P2P Connection handler called. My username: %s, peer username: %s, connection number: %s\n",
           context->username.c_str(), peer.c_str(), spec.c_str());
  const p2p_app_ops* app = context->app_ops;
  if (app != nullptr) {
    p2p_logl(P2P_LOG_DETAIL, "Before listener p2pconn\n");
    if (app->on_incoming_open != nullptr)
      app->on_incoming_open(peer.c_str(), spec.c_str(), -1, has_app_data ? app_data.c_str() : nullptr, context,
                            context->app_owner);
    p2p_logl(P2P_LOG_DETAIL, "After listener p2pconn\n");
  } else {
    p2p_open_response(context, peer.c_str(), spec.c_str(), nullptr, nullptr, nullptr);
  }
}

// Weighs a peer's open request against the record already held for that peer. The request is
// either absorbed by the running open through a flag (handled), ignored as out of date (accept
// false), or answered by a new open on its own thread, after closing the old record where
// close_record says so. The comparison runs under the record's setup_lock; the close and the new
// open come after its release.
void connect_request(p2p_context* context, const command_fields& fields) {
  const int conn_type = small_number(fields.get("conn_type"), 0, 1);
  // read_common lets conn_try be missing, but a request cannot be placed without it.
  if (conn_type < 0 || fields.try_number < 0) {
    p2p_logl(P2P_LOG_WARNING, "Connect request without a usable conn_type or conn_try\n");
    return;
  }
  bool accept = true;
  const int received_dir = fields.dir_number < 0 ? 0 : fields.dir_number;
  bool handled = false;
  bool close_record = false;
  if (p2pconn* record = p2pconn_find_lock(context, fields.peer.c_str(), false, 2)) {
    std::string own_text;
    int own_try;
    int own_dir;
    {
      // One hold for all three, so that the number, try and direction belong to the same moment.
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      own_text = record->nconn;
      own_try = record->conn_try;
      own_dir = record->dir;
    }
    const unsigned long long own = connection_number(own_text);
    const unsigned long long received = connection_number(fields.connection);
    // The request belongs to an older connection: with 120 held here, one for 119 is dropped.
    if (received < own) {
      accept = false;
    } else if (received == own && fields.try_number == own_try) {
      // The same connection and try: the peer answers a busy wait, asks for the reverse run, or
      // starts over. Clearing waiting_busy is all the first case needs.
      if (record->waiting_busy) {
        record->waiting_busy = false;
        handled = true;
      } else if (record->reverse) {
        close_record = true;
      } else if (own_dir == 0 && received_dir == 1) {
        // The received try and direction are stored before the flag, so a thread that polls the
        // flag and sees it set finds both in place. The retry branch below keeps the same order.
        record->recvd_dir = 1;
        record->recvd_try = fields.try_number;
        record->reverse = true;
        p2p_wake(context);
        handled = true;
      } else {
        close_record = true;
      }
    } else if (received == own && fields.try_number > own_try && !record->retry) {
      record->recvd_dir = received_dir;
      record->recvd_try = fields.try_number;
      p2p_logl(P2P_LOG_INFO, "%s: Retrying with try %d\n", record->peer.c_str(), fields.try_number);
      record->retry = true;
      p2p_wake(context);
      handled = true;
    } else if (received > own && received_dir == 0) {
      close_record = true;
    }
    // The record pointer is not used after this; the close below goes by peer name.
    p2pconn_unlock(record, 2);
  }
  if (handled) return;
  // A request with direction 1 only makes sense for an open already under way, so it never starts
  // one, though it may still close the record.
  if (received_dir != 0) accept = false;
  if (close_record) {
    p2p_logl(P2P_LOG_DETAIL, "******** CALLING DO CLOSE FROM CONNECT REQUEST %s ************\n",
             fields.peer.c_str());
    p2pconn_destroy(context, fields.peer.c_str());
  }
  if (!accept) return;
  p2p_conn_spec spec;
  spec.connection = fields.connection;
  spec.conn_try = fields.try_number;
  spec.dir = received_dir;
  spec.transport = conn_type;
  const std::string spec_text = p2p_conn_spec_text(spec);
  p2p_logl(P2P_LOG_DETAIL, "pcnconn %s %d\n", spec_text.c_str(), conn_type);
  const char* app = fields.get("app_data");
  const std::string app_data = kv_value_text(app);
  const std::string peer = fields.peer;
  const bool has_app = app != nullptr;
  // Everything is captured by value because fields goes away when the command returns, possibly
  // before the thread has run.
  p2p_start_detached(context, [context, peer, spec_text, app_data, has_app] {
    open_request_thread(context, peer, spec_text, app_data, has_app);
  });
}

// The peer's tunnel address: inside 5.0.0.0/8 and not this session's own.
bool tunnel_address(p2p_context* context, const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 5) return false;
  std::lock_guard<std::mutex> lock(context->ip_lock);
  return text != context->my_ip;
}

// The connect command's fields: "role" 0 or 1 and "ip" a link address are
// needed; "port" (1 to 65535), "peer_ip" (a tunnel address), "my_ip" (IPv4),
// "conn_direct" (0 or 1) and "enc_type" (0 or a registered cipher) are
// checked when present.
bool connect_fields_usable(p2p_context* context, const command_fields& fields) {
  // Changes nothing, so a command refused here leaves the record as it was and a later usable one
  // can still be taken.
  if (small_number(fields.get("role"), 0, 1) < 0) return false;
  if (!link_address(kv_value_text(fields.get("ip")))) return false;
  if (const char* port = fields.get("port"))
    if (small_number(port, 1, 65535) < 0) return false;
  if (const char* peer_ip = fields.get("peer_ip"))
    if (!tunnel_address(context, kv_value_text(peer_ip))) return false;
  if (const char* direct = fields.get("conn_direct"))
    if (small_number(direct, 0, 1) < 0) return false;
  if (const char* my_ip = fields.get("my_ip")) {
    in_addr address{};
    if (inet_pton(AF_INET, kv_value_text(my_ip).c_str(), &address) != 1) return false;
  }
  if (const char* type_text = fields.get("enc_type")) {
    const int type = small_number(type_text, 0, 1000);
    if (type < 0) return false;
    // Type 0 names no cipher and would not be found in the list; whether the try can go on without
    // one is settled in connect_command.
    if (type == 0) return true;
    std::lock_guard<std::recursive_mutex> lock(context->engines.ciphers->lock);
    for (p2p_list_node* node = context->engines.ciphers->head; node != nullptr; node = node->next)
      if (static_cast<const p2p_cipher_desc*>(node->data)->id == type) return true;
    return false;
  }
  return true;
}

// Takes the server's answer into the record and starts the link thread. The caller holds
// thread_lock and setup_lock. The order matters: fields are checked first, then status 6, then
// addresses and cipher under status_lock, then status 7, and the thread last, so that it starts
// with phase 3 and its addresses in place.
void connect_command(p2p_context* context, p2pconn* record, const command_fields& fields) {
  // Status 6 below ends the negotiating range of 1 to 5, so a repeated connect command for the
  // same try stops here and cannot change the addresses or key under a running link.
  if (!p2pconn_negotiating(record)) return;
  if (!connect_fields_usable(context, fields)) {
    p2p_logl(P2P_LOG_WARNING, "%s: Connect command with unusable fields ignored\n", record->peer.c_str());
    return;
  }
  p2pconn_set_status(record, 6);
  const int role = small_number(fields.get("role"), 0, 1);
  bool punch;
  // Found under status_lock but acted on after its release, because p2pconn_set_error also wakes
  // the context.
  bool no_cipher = false;
  {
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    record->role = role;
    if (const char* my_ip = fields.get("my_ip")) {
      const std::string seen = kv_value_text(my_ip);
      if (seen != record->seen_addr) {
        record->seen_addr = seen;
        p2p_logl(P2P_LOG_DETAIL, "%s: connection addr %s\n", record->peer.c_str(), seen.c_str());
      }
    }
    record->peer_addr = kv_value_text(fields.get("ip"));
    if (const char* port = fields.get("port")) record->peer_port = small_number(port, 1, 65535);
    if (const char* peer_ip = fields.get("peer_ip")) record->peer_ip = kv_value_text(peer_ip);
    if (const char* direct = fields.get("conn_direct")) {
      const int value = small_number(direct, 0, 1);
      p2p_logl(P2P_LOG_DETAIL, "%s: Direct %d\n", record->peer.c_str(), value);
      // A value of 0 does not clear the mark: a record already direct stays so.
      if (value == 1) record->direct = true;
    }
    if (record->direct) record->direct_addr = record->peer_addr;
    // State 0 means encryption is off, and then a cipher named by the server is not taken over.
    if (record->enc_state != 0) {
      if (const char* type = fields.get("enc_type")) {
        p2p_logl(P2P_LOG_DETAIL, "%s: enctype str %s\n", record->peer.c_str(), kv_value_text(type).c_str());
        record->enc_state = 4;
        record->enc_type = small_number(type, 0, 1000);
        if (record->enc_type != 0) p2pconn_make_session_key(record);
      } else {
        p2p_logl(P2P_LOG_DETAIL, "%s: enctype str null\n", record->peer.c_str());
      }
      // Also covers a missing enc_type: the record keeps its type, and if that is still 0 the UDP
      // try has no cipher.
      if (record->conn_type == P2P_UDP && record->enc_type == 0) no_cipher = true;
    }
    // Only a UDP link that is neither assisted nor direct needs punching. The choice is made under
    // the lock; the punch itself waits for status 7.
    punch = record->conn_type == P2P_UDP && !record->assisted && !record->direct;
    p2p_logl(P2P_LOG_DETAIL, "%s: Connection to %s@%s:%d\n", record->peer.c_str(), record->peer.c_str(),
             record->peer_addr.c_str(), record->peer_port);
  }
  if (no_cipher) {
    // Encryption is wanted and this UDP try agreed on none (the peer offers
    // only what UDP cannot carry): no link, the user's data never goes in
    // plain; the open goes on with the next try.
    p2p_logl(P2P_LOG_WARNING, "%s: No cipher agreed for a UDP try; trying the next\n", record->peer.c_str());
    // Status stays at 6, so phase 3 is not entered and no link thread starts for this try.
    p2pconn_set_error(record, P2P_ERR_NO_CIPHER, "no cipher agreed for a UDP try");
    return;
  }
  p2pconn_set_status(record, 7);
  if (punch) p2pconn_punch(record);
  // Under thread_lock (held by the caller): the release joins what starts here.
  if (role == 0) {
    // Assigning to a std::thread that is still joinable ends the process, so an earlier thread
    // must have been joined before a new one is stored.
    if (!record->connect_thread.joinable()) record->connect_thread = std::thread(p2pconn_connect_thread, record);
  } else if (!record->accept_thread.joinable()) {
    record->accept_thread = std::thread(p2pconn_accept_thread, record);
  }
}

// Handles the commands that only make sense for an existing record. thread_lock is taken first,
// then setup_lock. A command that names another connection, try or direction is dropped, so a late
// one cannot disturb the present try.
void record_command(p2p_context* context, int command, const command_fields& fields) {
  p2pconn* record = p2pconn_find_lock(context, fields.peer.c_str(), false, 1);
  if (record == nullptr) return;
  // A command may come before the try has read its request's answer (and so
  // its connection number): wait for the request phase to end, so that it is
  // matched against the number it names instead of being lost.
  std::lock_guard<std::mutex> request_done(record->setup_lock);
  if (!p2pconn_matches(record, fields.connection.c_str(), fields.conn_try, fields.conn_dir)) {
    p2pconn_unlock(record, 1);
    return;
  }
  if (p2pconn_pending(record)) {
    int phase;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      phase = record->phase;
    }
    switch (command) {
      case CMD_CONNECT_INFO:
        connect_command(context, record, fields);
        break;
      case CMD_BUSY:
        if (p2pconn_negotiating(record)) {
          p2p_logl(P2P_LOG_DETAIL, "Connect busy %s %s\n", record->peer.c_str(), fields.connection.c_str());
          // This also makes p2pconn_failed true, so further commands for the same try no longer
          // pass the pending test.
          record->busy = true;
          p2p_wake(context);
        }
        break;
      case CMD_REJECTED:
        if (p2pconn_negotiating(record)) {
          p2p_logl(P2P_LOG_DETAIL, "Connect reject %s %s\n", record->peer.c_str(), fields.connection.c_str());
          p2pconn_set_error(record, P2P_ERR_REJECTED, kv_value_text(fields.get("reject_str")).substr(0, kTextMax).c_str());
        }
        break;
      case CMD_RELAYED_PACKET:
        // A packet relayed by the server counts as progress for a waiting TCP link only while no
        // port forwarding runs. As statuses only rise, a link already past 11 is not set back.
        if (phase == P2P_PHASE_READY && record->conn_type == P2P_TCP && !context->forward_running)
          p2pconn_set_status(record, 11);
        break;
      case CMD_CONNECTED:
        if (phase == P2P_PHASE_READY) {
          // Set even when the link has not reached status 15: the report then stays on the record
          // for the link's own check to find.
          record->connected_reported = true;
          // Checked and set under one hold: the link's own check after its
          // status 15 may race with this one, and only one sets status 16.
          std::lock_guard<std::recursive_mutex> lock(record->status_lock);
          if (record->status == 15 && !p2pconn_failed(record)) p2pconn_set_status(record, 16);
        }
        break;
      default:
        break;
    }
  }
  // Outside the pending block because it reaches further: in a busy back-off (phase 2, status 0)
  // the record is not pending, yet an error from the server must still end the open.
  if (command == CMD_CONNECT_ERROR && p2pconn_accepts_error(record)) {
    const std::string text = kv_value_text(fields.get("error_str")).substr(0, kTextMax);
    p2p_logl(P2P_LOG_DETAIL, "Connect error %s %s\n", record->peer.c_str(), text.c_str());
    p2pconn_set_error(record, P2P_ERR_SERVER_CONNECT_ERROR, text.c_str());
  }
  p2pconn_unlock(record, 1);
}

// Closes the peer's connection on the server's word. With no record the application is still told
// and the close still tried; with one, all three identifying fields must match. setup_lock is
// released before any callback runs.
void disconnected(p2p_context* context, const command_fields& fields) {
  if (p2pconn* record = p2pconn_find_lock(context, fields.peer.c_str(), false, 2)) {
    const bool matches = p2pconn_matches(record, fields.connection.c_str(), fields.conn_try, fields.conn_dir);
    p2pconn_unlock(record, 2);
    // The notice is about another connection: with 121 running, a late one for 120 must not close
    // it.
    if (!matches) return;
  }
  p2p_logl(P2P_LOG_DETAIL, "******** CALLING DO CLOSE FROM DISCONNECTED %s ************\n", fields.peer.c_str());
  const p2p_app_ops* app = context->app_ops;
  if (app != nullptr && app->on_peer_closing != nullptr)
    app->on_peer_closing(fields.peer.c_str(), fields.connection.c_str(), 0, context, context->app_owner);
  // on_peer_closed follows only a close that returned 0, so the application may see
  // on_peer_closing without it.
  if (p2pconn_destroy(context, fields.peer.c_str()) == 0 && app != nullptr && app->on_peer_closed != nullptr)
    app->on_peer_closed(fields.peer.c_str(), fields.connection.c_str(), 0, context, context->app_owner);
}

// Pairs a forward-port client with the acceptor record the server announced
// its address for; returns it with its thread_lock held, or null.
p2pconn* acceptor_for(p2p_context* context, const std::string& addr) {
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  for (p2pconn* record : context->conns) {
    // The atomic flags are tested before the lock, so records that cannot match are not locked at
    // all. try_lock instead of lock, because conn_lock is held: waiting here for a busy record
    // would block everyone who needs the list.
    if (record->role != 1 || record->accepted || record->closing || !record->thread_lock.try_lock()) continue;
    // setup_role is written under thread_lock.
    if (record->setup_role == P2P_ACCEPTOR && p2pconn_announced(record, addr)) return record;
    record->thread_lock.unlock();
  }
  return nullptr;
}

// Owns the accepted socket until it is either closed or handed to a record. On each path the
// socket is untracked before it is closed or handed over, since a closed descriptor's number may
// be reused at once.
void forward_client_thread(p2p_context* context, int client, const std::string& addr, int port) {
  p2pconn* record = acceptor_for(context, addr);
  if (record == nullptr) {
    // A stranger: nothing is paired with it; it gets the hello time-out.
    p2p_logl(P2P_LOG_INFO, "No peer conn\n");
    int status = 0;
    // Bounds the read below by the hello time-out and ties it to the context's stopping flag.
    // Whatever line arrives is discarded.
    const sock_exchange_scope exchange(p2p_timing().hello_timeout_ms, &context->stopping);
    sock_read_line(client, -1, &status);
    p2p_untrack_client_sock(context, client);
    sock_close(client);
    return;
  }
  // The record cannot be released while its thread_lock is held; the socket
  // becomes the record's once the peer's hello names it.
  const p2p_link_ops& ops = context->link_ops;
  // Without a hello callback no client can be accepted. closing is read again after the exchange,
  // as a release may have begun while it ran.
  const bool ok = ops.hello != nullptr && ops.hello(record, client, 1, P2P_TCP, addr.c_str(), port, ops.owner) &&
                  !record->closing;
  if (ok) {
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      record->peer_addr = addr;
      record->peer_port = port;
    }
    p2p_untrack_client_sock(context, client);
    // The exchange stores the new socket and takes out the old one in a single step, so no other
    // thread can pick up the old descriptor from the record afterwards.
    sock_close(record->sock.exchange(client));
    // A stop or release that looked between the untracking and the exchange found this socket in
    // neither place, so it is shut down here.
    if (record->closing || context->stopping) ::shutdown(client, SHUT_RDWR);
    // Set once the socket is in the record; from now on acceptor_for passes this record over.
    // After a failed hello it stays false, and the record can pair with another client.
    record->accepted = true;
    p2p_logl(P2P_LOG_DETAIL, "Peer connection processed\n");
  } else {
    p2p_log("Error processing peer connection\n");
    p2p_untrack_client_sock(context, client);
    sock_close(client);
  }
  // Pairs with the try_lock in acceptor_for, which handed the lock to this thread.
  record->thread_lock.unlock();
}

}  // namespace

// Entry point for a server command about a peer connection. The common fields are checked before
// the command is looked at, so the handlers can rely on a numeric connection and a printable peer
// name. A connect request or a disconnect also works without a record for the peer; the others go
// through record_command and need one.
void p2pconn_server_command(p2p_context* context, int command, p2p_list* fields) {
  command_fields parsed;
  if (!read_common(fields, &parsed)) {
    p2p_logl(P2P_LOG_WARNING, "Connection command %d with unusable fields ignored\n", command);
    return;
  }
  switch (command) {
    case CMD_CONNECT_REQUEST:
      connect_request(context, parsed);
      break;
    case CMD_DISCONNECTED:
      disconnected(context, parsed);
      break;
    case CMD_CONNECT_INFO:
    case CMD_RELAYED_PACKET:
    case CMD_CONNECTED:
    case CMD_BUSY:
    case CMD_REJECTED:
    case CMD_CONNECT_ERROR:
      record_command(context, command, parsed);
      break;
    default:
      break;
  }
}

void p2pconn_start_forward_client(p2p_context* context, int client_sock, const char* client_addr, int client_port) {
  const std::string addr = client_addr != nullptr ? client_addr : "";
  // Tracked before the thread starts, so that the thread's untracking cannot come first and leave
  // a finished socket listed.
  p2p_track_client_sock(context, client_sock);
  p2p_start_detached(context, [context, client_sock, addr, client_port] {
    forward_client_thread(context, client_sock, addr, client_port);
  });
}
