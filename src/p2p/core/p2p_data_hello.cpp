// The hello exchange of a peer link: one line each way with the names, the
// adapter's MAC and each end's session key wrapped with the shared key.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/text_coding.h"

namespace {

// Keys never reach the log: their lines carry this instead.
constexpr const char* kMaskedKey = "********";

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// A parsed hello line, freed with its pairs.
struct hello_fields {
  p2p_list* list = list_new();
  explicit hello_fields(const std::string& line) { kv_parse(list, line); }
  ~hello_fields() {
    kv_clear(list);
    list_free(list);
  }
  hello_fields(const hello_fields&) = delete;
  hello_fields& operator=(const hello_fields&) = delete;
  const char* get(const char* key) const { return kv_get(list, key); }
};

bool well_formed_mac(const char* text) {
  if (std::strlen(text) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The paired digits of text are all hexadecimal (a last odd character is
// ignored, as the decoding does).
bool hex_pairs(const char* text) {
  const std::size_t paired = std::strlen(text) & ~static_cast<std::size_t>(1);
  for (std::size_t i = 0; i < paired; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Closes the record's ciphers and wipes its keys. Under status_lock, or by
// the record's only user.
void drop_keys(p2pconn* record) {
  engine_registry* engines = &record->context->engines;
  record->enc_active = false;
  cipher_engine_close(engines, record->send_engine);
  cipher_engine_close(engines, record->recv_engine);
  cipher_engine_close(engines, record->wrap_engine);
  record->send_engine = record->recv_engine = record->wrap_engine = nullptr;
  wipe_bytes(record->my_key);
  wipe_bytes(record->peer_key);
  wipe_bytes(record->my_key_wrapped);
  record->key_len = 0;
}

// Reads the peer's hello line: on TCP byte by byte up to the line feed
// (never past it: frames follow on the same stream), on UDP the first
// datagram that is not a probe. Bounded: within the hello time-out (the
// accepting end of a direct TCP link). Otherwise the partner may join later
// (through the relay, over UDP, as the connecting end): the wait lasts until
// the record fails (the try's own readiness time-out records its error) or
// closes, or the session stops. Empty when none came whole.
std::string read_hello_line(p2pconn* record, int sock, int transport, bool bounded) {
  const std::int64_t until = mono_ms() + p2p_timing().hello_timeout_ms;
  std::string line;
  for (;;) {
    if (record->closing) return {};
    if (!bounded && (p2pconn_failed(record) || record->context->stopping)) return {};
    const std::int64_t left = bounded ? until - mono_ms() : 50;
    if (left <= 0) return {};
    pollfd entry{sock, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left < 50 ? left : 50));
    if (ready < 0 && errno != EINTR) return {};
    if (ready <= 0) continue;
    if (transport == P2P_UDP) {
      char datagram[P2P_LINK_READ_MAX];
      const ssize_t got = ::recv(sock, datagram, sizeof datagram, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return {};
      const auto length = static_cast<std::size_t>(got);
      bool probe = true;  // probes and the three 0xFF of a punch are all 0xFF
      for (std::size_t i = 0; i < length; ++i) probe = probe && static_cast<std::uint8_t>(datagram[i]) == 0xFF;
      if (probe) continue;
      const void* end = std::memchr(datagram, '\n', length);
      const std::size_t used = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - datagram) : length;
      if (used + 1 > P2P_HELLO_LINE_MAX) return {};
      return std::string(datagram, used);
    }
    char c = 0;
    const ssize_t got = ::recv(sock, &c, 1, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return {};
    if (c == '\n') return line;
    if (line.size() + 2 > P2P_HELLO_LINE_MAX) return {};
    line.push_back(c);
  }
}

bool send_hello_line(int sock, int transport, const std::string& line) {
  if (transport == P2P_UDP)
    return ::send(sock, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(sock, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// After a successful exchange: the link's two ciphers when both keys exist.
bool make_link_ciphers(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  if (record->my_key.empty() || record->peer_key.empty()) return true;
  engine_registry* engines = &record->context->engines;
  record->send_engine = cipher_engine_open(engines, record->enc_type, record->my_key.data(), record->my_key.size());
  record->recv_engine =
      cipher_engine_open(engines, record->enc_type, record->peer_key.data(), record->peer_key.size());
  if (record->send_engine == nullptr || record->recv_engine == nullptr) {
    p2p_logl(P2P_LOG_ERROR, "%s: Error accessing encription engine\n", record->peer.c_str());
    return false;
  }
  record->enc_active = true;
  return true;
}

}  // namespace

bool p2pconn_make_session_key(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  if (record->enc_state <= 1) return true;
  drop_keys(record);  // a later connect command of the same record
  engine_registry* engines = &record->context->engines;
  p2p_wrap_key wrap_key = p2p_param_wrap_key();
  record->wrap_engine = cipher_engine_open(engines, record->enc_type, wrap_key.data(), wrap_key.size());
  OPENSSL_cleanse(wrap_key.data(), wrap_key.size());
  if (record->wrap_engine == nullptr) return true;  // no such cipher: the link stays plain
  record->key_len = cipher_key_length(engines, record->enc_type);
  record->my_key.resize(record->key_len);
  const std::uint32_t room = record->wrap_engine->output_size(record->key_len);
  record->my_key_wrapped.resize(room);
  std::uint32_t wrapped = 0;
  if (RAND_bytes(record->my_key.data(), static_cast<int>(record->key_len)) == 1)
    wrapped = record->wrap_engine->encrypt(record->my_key.data(), record->key_len, record->my_key_wrapped.data(),
                                           room, record->wrap_engine);
  if (wrapped == 0 || wrapped > room) {
    drop_keys(record);
    p2p_logl(P2P_LOG_ERROR, "%s: Error making session key\n", record->peer.c_str());
    p2pconn_set_error(record, P2P_ERR_HELLO, nullptr);
    return false;
  }
  record->my_key_wrapped.resize(wrapped);
  record->enc_state = 3;
  return true;
}

std::string p2pconn_hello_line(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  std::string line;
  kv_add(line, "username", record->connect_as);
  kv_add(line, "peer", record->peer);
  char mac[18];
  if (record->context->adapter != nullptr && p2p_adapter_mac_string(mac) == 0) kv_add(line, "peer_mac", mac);
  if (record->enc_state >= 3 && !record->my_key.empty()) {
    kv_add(line, "enc_key", hex_encode(record->my_key_wrapped.data(), record->my_key_wrapped.size()));
    p2p_logl(P2P_LOG_DETAIL, "%s: enc key %s\n", record->peer.c_str(), kMaskedKey);
    p2p_logl(P2P_LOG_DETAIL, "%s: enc send key %s\n", record->peer.c_str(), kMaskedKey);
  }
  line += '\n';
  return line;
}

bool p2pconn_hello_parse(p2pconn* record, const std::string& line) {
  hello_fields fields(line);
  const char* username = fields.get("username");
  if (username == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  if (strcasecmp(username, record->peer.c_str()) != 0) return false;
  if (const char* mac = fields.get("peer_mac")) {
    if (well_formed_mac(mac)) record->peer_mac = mac;
  }
  if (record->enc_state <= 2) return true;
  const char* enc_key = fields.get("enc_key");
  p2p_logl(P2P_LOG_DETAIL, "%s: peer enc send key %s\n", record->peer.c_str(), enc_key ? kMaskedKey : "NULL");
  if (record->my_key.empty() || enc_key == nullptr) return true;
  if (!hex_pairs(enc_key) || record->wrap_engine == nullptr) return false;
  std::string wrapped = hex_decode(enc_key);
  p2p_logl(P2P_LOG_DETAIL, "%s: decode length %d \n", record->peer.c_str(), static_cast<int>(wrapped.size()));
  std::vector<std::uint8_t> key(wrapped.size());
  const std::uint32_t got =
      wrapped.empty() ? 0
                      : record->wrap_engine->decrypt(reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                                                     static_cast<std::uint32_t>(wrapped.size()), key.data(),
                                                     static_cast<std::uint32_t>(key.size()), record->wrap_engine);
  OPENSSL_cleanse(wrapped.data(), wrapped.size());
  if (got == 0 || got < record->key_len) {
    wipe_bytes(key);
    return false;
  }
  key.resize(record->key_len);
  wipe_bytes(record->peer_key);
  record->peer_key = std::move(key);
  record->enc_state = 4;
  p2p_logl(P2P_LOG_DETAIL, "%s: peer enc send key %s\n", record->peer.c_str(), kMaskedKey);
  p2p_logl(P2P_LOG_DETAIL, "%s: peer enc key %s\n", record->peer.c_str(), kMaskedKey);
  return true;
}

bool p2pconn_hello(p2pconn* record, int sock, int link_role, int transport, const char* peer_addr, int peer_port,
                   void*) {
  const char* peer = record->peer.c_str();
  p2p_logl(P2P_LOG_DETAIL, "%s: hello %s:%d\n", peer, peer_addr != nullptr ? peer_addr : "", peer_port);
  if (link_role == 0) {
    const std::string line = p2pconn_hello_line(record);
    p2p_logl(P2P_LOG_DETAIL, "%s: pcstr %s", peer, line.c_str());
    if (!send_hello_line(sock, transport, line)) {
      p2p_logl(P2P_LOG_ERROR, "%s: Error sending packet\n", peer);
      return false;
    }
  }
  // Only the accepting end of a direct TCP link bounds its wait by the hello
  // time-out; any other waits as long as the try does.
  const bool bounded = link_role == 1 && transport == P2P_TCP && !record->assisted;
  const std::string received = read_hello_line(record, sock, transport, bounded);
  if (received.empty()) {
    p2p_logl(P2P_LOG_ERROR, "%s: Error reading from socket\n", peer);
    return false;
  }
  p2p_logl(P2P_LOG_DETAIL, link_role == 0 ? "%s: rpcstr %s\n" : "%s: rpcstr = %s\n", peer, received.c_str());
  if (!p2pconn_hello_parse(record, received)) {
    p2p_logl(P2P_LOG_ERROR, "%s: Peer connection not found\n", peer);
    return false;
  }
  if (link_role != 0) {
    const std::string line = p2pconn_hello_line(record);
    p2p_logl(P2P_LOG_DETAIL, "%s: pcstr %s", peer, line.c_str());
    if (!send_hello_line(sock, transport, line)) {
      p2p_logl(P2P_LOG_ERROR, "%s: Error sending packet\n", peer);
      return false;
    }
  }
  return make_link_ciphers(record);
}

void p2pconn_release_keys(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  drop_keys(record);
}
