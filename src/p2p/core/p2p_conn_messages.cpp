/*
 * Builds the messages of a peer connection from one common head, sends them and turns the answers
 * into results or record fields. The connect request or accept goes over the try's own socket, the
 * assist request over the link socket, and the others through p2p_post_control. The connection
 * number taken from the connect answer is stored in the record, and later heads carry it. Record
 * fields for the head are read under status_lock, which is released again before the network is
 * used.
 */
#include "p2p/core/p2p_conn_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/http_post.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

// The relay's Host header.
constexpr const char* kAssistHost = "assist.halvio.net";

// Owns the key/value list of one answer for the length of a scope. Copying is deleted because two
// owners would free the same list. Callers copy what they keep, as the connect answer does with
// the connection number.
struct parsed {
  p2p_list* list = list_new();
  explicit parsed(const std::string& text) { kv_parse(list, text); }
  ~parsed() {
    kv_clear(list);
    list_free(list);
  }
  parsed(const parsed&) = delete;
  parsed& operator=(const parsed&) = delete;
  const char* get(const char* key) const { return kv_get(list, key); }
};

// True for 1 to max_digits plain digits; null, empty text, signs and spaces are refused. With a
// limit of 9 the largest value is 999999999, which fits an int, so a following atoi cannot
// overflow.
bool decimal_text(const char* text, std::size_t max_digits) {
  if (text == nullptr) return false;
  const std::size_t length = std::strlen(text);
  if (length == 0 || length > max_digits) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The body of an answer read by one receive: a relay that answers with a
// whole HTTP reply has its body after the header block.
std::string body_of(const std::string& answer) {
  if (answer.compare(0, 5, "HTTP/") != 0) return answer;
  const std::size_t end = answer.find("\r\n\r\n");
  // The 4 skips the blank line's characters: after "HTTP/1.1 200 OK" the mark is found at 15 and
  // the body starts at 19. A header block without its end gives an empty body, which the caller
  // then treats as a refusal.
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Drops the result, so callers cannot tell whether the message reached the server and must not
// depend on it.
void post_ignored(p2pconn* record, const std::string& body) {
  p2p_post_control(record->context, body, true);
}

}  // namespace

std::string p2pconn_message_head(p2pconn* record, int command) {
  // Holding the lock throughout keeps number, try and direction from one moment. The mutex is
  // recursive, so a caller that already holds it may build a head too.
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  std::string body;
  kv_add_int(body, "command", command);
  kv_add(body, "register", p2p_regstr(record->context));
  kv_add(body, "connection", record->nconn);
  kv_add_int(body, "conn_try", record->conn_try);
  kv_add_int(body, "conn_dir", record->dir);
  kv_add(body, "username", record->my_name);
  kv_add(body, "peer", record->peer);
  return body;
}

// The record is changed only after an answer without "connection_error" has arrived. If that
// answer then lacks a usable number, version and connect_as are already new while nconn keeps its
// old value.
int p2pconn_send_connect(p2pconn* record, int server_sock, int command) {
  p2p_context* context = record->context;
  std::string body = p2pconn_message_head(record, command);
  if (record->direct) kv_add_int(body, "conn_direct", 1);
  kv_add(body, "ip", record->my_addr);
  kv_add_int(body, "port", record->my_port);
  // UDP is tested first, so a UDP try does not announce the forwarding port even while forwarding
  // runs. On TCP that port is sent only by the accepting side.
  if (record->conn_type == P2P_UDP) {
    kv_add(body, "conn_port", "a0");
  } else if (context->forward_running && record->setup_role == P2P_ACCEPTOR) {
    kv_add_int(body, "conn_port", context->options.forward_port);
  } else {
    kv_add(body, "conn_port", "a1");
  }
  std::string types;
  if (record->enc_state != 0) {
    // The cipher list belongs to the context, not to this record, so its own lock is held for the
    // whole walk.
    std::lock_guard<std::recursive_mutex> lock(context->engines.ciphers->lock);
    for (p2p_list_node* node = context->engines.ciphers->head; node != nullptr; node = node->next) {
      const auto* cipher = static_cast<const p2p_cipher_desc*>(node->data);
      // Cipher 2's state runs on from frame to frame: one lost datagram would
      // leave the two ends apart for good, so UDP tries never offer it (a
      // UDP try that then agrees on no cipher ends: P2P_ERR_NO_CIPHER).
      if (cipher->id == 2 && record->conn_type == P2P_UDP) continue;
      if (!types.empty()) types += ',';
      // Each entry is id, dash, preference: ids 1 and 3 with preferences 5 and 2 give "1-5,3-2".
      types += std::to_string(cipher->id) + "-" + std::to_string(cipher->preference);
    }
  }
  // "0-0" is sent when encryption is off, and also when no cipher was left to offer, as on UDP
  // with cipher 2 alone.
  kv_add(body, "enc_types", types.empty() ? "0-0" : types);
  if (command == CMD_CONNECT_REQUEST) {
    kv_add_int(body, "conn_type", record->conn_type);
    if (!record->app_data.empty()) kv_add(body, "app_data", record->app_data);
    if (record->assisted) kv_add(body, "assist", "1");
    kv_add(body, "clientVersion", P2P_CLIENT_VERSION);
  }
  const std::string host = p2p_param_host_header();
  const int timeout = p2p_request_limit_ms(context);
  const sock_exchange_scope exchange(timeout, &context->stopping);
  std::string reply;
  int status;
  // The datagram carries the server's address with it, while the TCP post relies on server_sock
  // being connected already.
  if (record->conn_type == P2P_UDP) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(p2p_param_peer_port()));
    if (inet_pton(AF_INET, context->server_addr.c_str(), &server.sin_addr) != 1) return -1;
    status = http_post_to(server_sock, host.c_str(), P2P_REQUEST_PATH, body, reinterpret_cast<sockaddr*>(&server),
                          sizeof server, timeout, nullptr, &reply);
  } else {
    status = http_post(server_sock, host.c_str(), P2P_REQUEST_PATH, body, timeout, nullptr, &reply);
  }
  if (status <= 0) return -1;
  parsed answer(reply);
  if (const char* error = answer.get("connection_error")) {
    p2p_logl(P2P_LOG_INFO, "%s: ncerr = %s\n", record->peer.c_str(), error);
    // Only the exact text "1" counts as the refusal -51; other error texts give the general -1.
    return std::strcmp(error, "1") == 0 ? -51 : -1;
  }
  const char* version_text = answer.get("clientVersion");
  // A missing or malformed version becomes 0 and so takes the path for versions below 3.
  const int version = decimal_text(version_text, 9) ? std::atoi(version_text) : 0;
  const char* connection = answer.get("connection");
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  record->version = version;
  p2p_logl(P2P_LOG_INFO, "%s: connection version = %d\n", record->peer.c_str(), version);
  record->connect_as = record->my_name;
  // For these versions the name is cut down to what p2p_sub_name_user returns; if it returns
  // nothing, the full name set above stays.
  if (version < 3) {
    if (std::optional<std::string> user = p2p_sub_name_user(record->my_name.c_str())) record->connect_as = *user;
  }
  if (!decimal_text(connection, P2P_CONN_NUMBER_DIGITS_MAX)) return -1;
  record->nconn = connection;
  p2p_logl(P2P_LOG_INFO, "%s: nconn = %s\n", record->peer.c_str(), connection);
  return 0;
}

int p2pconn_assist(p2pconn* record) {
  const std::string body = p2pconn_message_head(record, CMD_ASSIST);
  std::string reply;
  const int timeout = p2p_request_limit_ms(record->context);
  const sock_exchange_scope exchange(timeout, &record->context->stopping);
  // No address is passed, because the link socket is already connected to the relay.
  const int status =
      http_post_to(record->sock, kAssistHost, P2P_ASSIST_PATH, body, nullptr, 0, timeout, nullptr, &reply);
  if (status <= 0) {
    p2p_logl(P2P_LOG_ERROR, "%s: cannot post\n", record->peer.c_str());
    return -1;
  }
  const std::string answer_body = body_of(reply);
  p2p_logl(P2P_LOG_DETAIL, "%s: assist line %s\n", record->peer.c_str(), answer_body.c_str());
  parsed answer(answer_body);
  const char* assist = answer.get("assist");
  // A missing "assist" key counts the same as a refusal.
  return assist != nullptr && std::strcmp(assist, "1") == 0 ? 1 : -1;
}

void p2pconn_send_busy(p2pconn* record) { post_ignored(record, p2pconn_message_head(record, CMD_BUSY)); }

// Only tells the server. The record's own error is not set here, so a caller that needs it calls
// p2pconn_set_error as well.
void p2pconn_send_connect_error(p2pconn* record, int code) {
  std::string body = p2pconn_message_head(record, CMD_CONNECT_ERROR);
  kv_add_int(body, "error_str", code);
  p2p_logl(P2P_LOG_ERROR, "%s: Send connect error\n", record->peer.c_str());
  post_ignored(record, body);
}

void p2pconn_send_disconnect(p2pconn* record, int type) {
  std::string body = p2pconn_message_head(record, CMD_DISCONNECT);
  kv_add_int(body, "disconnect_type", type);
  {
    // The lock covers just the log line; held across the post, it would make other users of the
    // record wait for the network.
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    p2p_logl(P2P_LOG_DETAIL, "DISCONNECT PEER %s NCONN %s\n", record->peer.c_str(), record->nconn.c_str());
  }
  post_ignored(record, body);
}

void p2pconn_send_listening(p2pconn* record) {
  post_ignored(record, p2pconn_message_head(record, CMD_READY));
  // Set once the post has returned, whether or not the server received the message.
  p2pconn_set_status(record, 9);
}

// Any answer counts as success, even an empty one, since its content is not examined.
bool p2pconn_send_connected(p2pconn* record) {
  return p2p_post_control(record->context, p2pconn_message_head(record, CMD_CONNECTED), false).has_value();
}
