// Fuzz target: the replies of proxies to the tunnel core's handshakes (HTTP
// CONNECT status and header lines, SOCKS 5 method, login and connect replies,
// SOCKS 4 replies). The first input byte chooses the proxy type and whether a
// user is set; the rest is what the proxy sends before it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "p2p/util/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  proxy_config config;
  config.type = 1 + data[0] % 4;  // SOCKS 4, SOCKS 5, HTTP, HTTP
  if (data[0] & 0x10) {
    config.user = "fuzzuser";
    config.password = "fuzzpassword";
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int room = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t sent = 1;
  while (sent < size) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  (void)proxy_handshake(config, fds[0], "ctl.example", 443, 10);
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
