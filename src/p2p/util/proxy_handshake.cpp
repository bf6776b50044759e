// The proxy handshakes: HTTP CONNECT, SOCKS 5 (RFC 1928, RFC 1929), SOCKS 4A.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/util/secure_wipe.h"
#include "p2p/util/sock.h"
#include "p2p/util/sock_detail.h"
#include "p2p/util/text_coding.h"

namespace {

constexpr std::size_t kStatusLineMax = 1023;
constexpr int kMaxHeaderLines = 100;

// One handshake: its socket and the moment every reply must have come by.
struct Exchange {
  int sock;
  std::int64_t deadline;
  bool debug;

  int left() const {
    const std::int64_t rest = deadline - mono_ms();
    return rest < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(rest, 1 << 30));
  }
  bool send(const std::string& bytes) const { return sock_send_all(sock, bytes.data(), bytes.size()) == bytes.size(); }
  // Exactly n bytes before the deadline.
  bool receive(unsigned char* buffer, std::size_t n) const {
    int status = SOCK_ERROR;
    return sock_recv(sock, buffer, n, left(), &status) == n && status == SOCK_OK;
  }
  bool line(std::string& text, std::size_t max_bytes) const {
    int status = SOCK_ERROR;
    text = sock_read_line_until(sock, -1, deadline, max_bytes, &status);
    return status == SOCK_OK;
  }
};

// The ends of a handshake that no socket call explains: errno says why, as
// it does after a failed send or receive (ETIMEDOUT, ECANCELED, ECONNRESET),
// so that whoever reports the connect's failure names the cause.
int refused() {  // the proxy answered no
  errno = ECONNREFUSED;
  return -1;
}
int garbled() {  // an answer that is not the protocol's
  errno = EPROTO;
  return -1;
}
int unusable() {  // nothing the proxy could be asked
  errno = EINVAL;
  return -1;
}

// A host name goes on a request line or into a length-prefixed field: no
// line ends, blanks or zero bytes.
bool plainHost(const char* host) { return host != nullptr && *host != '\0' && std::strpbrk(host, "\r\n \t") == nullptr; }

std::string portBytes(int port) {
  return std::string{static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
}

int httpConnect(const proxy_config& config, const Exchange& x, const char* host, int port) {
  std::string request = "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (config.user) {
    std::string credentials = *config.user + ":" + config.password.value_or("");
    std::string encoded = base64_encode(credentials);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
    secure_wipe(credentials);
    secure_wipe(encoded);
  }
  request += "\r\n";
  const bool sent = x.send(request);
  secure_wipe(request);
  if (!sent) return -1;

  std::string status;
  if (!x.line(status, kStatusLineMax + 1)) return -1;
  const std::size_t space = status.find(' ');
  if (space == std::string::npos) return garbled();
  const int code = std::atoi(status.c_str() + space + 1);
  if (config.debug) p2p_logl(P2P_LOG_INFO, "Proxy answered %d\n", code);
  if (code != 200) return refused();
  std::string header;
  for (int lines = 0; lines < kMaxHeaderLines; ++lines) {
    if (!x.line(header, SOCK_LINE_MAX)) return -1;
    if (header.empty()) return 0;
  }
  p2p_logl(P2P_LOG_WARNING, "Proxy reply header too long\n");
  return garbled();
}

int socks5(const proxy_config& config, const Exchange& x, const char* host, int port) {
  if (config.user && (config.user->size() > 255 || config.password.value_or("").size() > 255)) {
    p2p_logl(P2P_LOG_ERROR, "SOCKS 5 user name or password longer than 255 bytes\n");
    return unusable();
  }
  const std::size_t host_length = std::strlen(host);
  if (host_length > 255) {
    p2p_logl(P2P_LOG_ERROR, "SOCKS 5 destination name longer than 255 bytes\n");
    return unusable();
  }
  if (!x.send(config.user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3))) return -1;
  unsigned char reply[4];
  if (!x.receive(reply, 2)) return -1;
  if (reply[0] != 5) return garbled();
  if (reply[1] == 2) {
    if (!config.user) return garbled();  // a method we did not offer
    const std::string& password = config.password ? *config.password : std::string();
    std::string login;
    login.push_back('\x01');
    login.push_back(static_cast<char>(config.user->size()));
    login += *config.user;
    login.push_back(static_cast<char>(password.size()));
    login += password;
    const bool sent = x.send(login);
    secure_wipe(login);
    if (!sent || !x.receive(reply, 2)) return -1;
    if (reply[1] != 0) {
      p2p_logl(P2P_LOG_ERROR, "SOCKS 5 proxy refused the user name and password\n");
      return refused();
    }
  } else if (reply[1] == 255) {
    return refused();  // no acceptable method
  } else if (reply[1] != 0) {
    return garbled();  // a method we did not offer
  }
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(host_length));
  request += host;
  request += portBytes(port);
  if (!x.send(request) || !x.receive(reply, 4)) return -1;
  if (config.debug) p2p_logl(P2P_LOG_INFO, "SOCKS 5 proxy answered %d\n", reply[1]);
  if (reply[1] != 0) return refused();
  // The address the proxy bound, by its type; read and dropped.
  unsigned char bound[258];
  std::size_t rest;
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (!x.receive(bound, 1)) return -1;
      rest = static_cast<std::size_t>(bound[0]) + 2;
      break;
    default: return garbled();
  }
  return x.receive(bound, rest) ? 0 : -1;
}

int socks4a(const proxy_config& config, const Exchange& x, const char* host, int port) {
  if (!config.user) {
    p2p_logl(P2P_LOG_ERROR, "SOCKS 4 needs a proxy user\n");
    return unusable();
  }
  std::string request("\x04\x01", 2);
  request += portBytes(port);
  request += std::string("\x00\x00\x00\x01", 4);  // 0.0.0.1: the name follows
  request += *config.user;
  request.push_back('\0');
  request += host;
  request.push_back('\0');
  const bool sent = x.send(request);
  secure_wipe(request);
  unsigned char reply[8];
  if (!sent || !x.receive(reply, sizeof reply)) return -1;
  if (config.debug) p2p_logl(P2P_LOG_INFO, "SOCKS 4 proxy answered %d\n", reply[1]);
  return reply[1] == 90 ? 0 : refused();
}

}  // namespace

int proxy_handshake(const proxy_config& config, int sock, const char* host, int port, int timeout_ms) {
  if (config.type == PROXY_NONE) return 0;
  if (!plainHost(host) || port < 0 || port > 65535) {
    p2p_logl(P2P_LOG_ERROR, "Bad destination for the proxy\n");
    return unusable();
  }
  // The handshake's sends share its deadline, and a stop of the caller's
  // exchange (or the program's) ends it.
  const sock_exchange_scope scope(timeout_ms < 0 ? 0 : timeout_ms, nullptr);
  const Exchange x{sock, mono_ms() + (timeout_ms < 0 ? 0 : timeout_ms), config.debug};
  switch (config.type) {
    case PROXY_SOCKS4: return socks4a(config, x, host, port);
    case PROXY_SOCKS5: return socks5(config, x, host, port);
    case PROXY_HTTP:
    case PROXY_HTTP_CONNECT: return httpConnect(config, x, host, port);
    default: return unusable();
  }
}
