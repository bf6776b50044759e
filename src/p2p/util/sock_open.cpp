// Making, connecting and closing the core's sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/util/sock.h"
#include "p2p/util/sock_detail.h"

namespace {

// In milliseconds; atomic because one thread may set it while others connect.
std::atomic<int> g_connect_timeout_ms{10000};

// Parses a dotted IPv4 text; null stands for 0.0.0.0.
bool parseAddress(const char* text, in_addr* out) {
  if (text == nullptr) {
    out->s_addr = htonl(INADDR_ANY);
    return true;
  }
  return ::inet_pton(AF_INET, text, out) == 1;
}

// connect() that gives up after timeout_ms (or at the end or stop of the
// thread's exchange scope): the socket is made non-blocking for
// the wait and gets its old flags back afterwards.
int connectWithin(int sock, const sockaddr_in& address, int timeout_ms) {
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A connect interrupted by a signal goes on in the background, so EINTR is waited out like
  // EINPROGRESS instead of calling connect again.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    rc = -1;
    // An enclosing exchange scope can end this wait before timeout_ms is over.
    const int ready = sock_wait(sock, POLLOUT, mono_ms() + timeout_ms);
    if (ready == 0) errno = ETIMEDOUT;  // a stop leaves ECANCELED
    if (ready > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // Ready for writing only means that the attempt has ended. SO_ERROR tells how: 0 for
      // connected, else the cause, which is handed on in errno.
      if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
        errno = error;
        if (error == 0) rc = 0;
      }
    }
  }
  // Restoring the flags may change errno, and callers read the cause of the failure from it.
  const int saved = errno;
  ::fcntl(sock, F_SETFL, flags);
  errno = saved;
  return rc;
}

}  // namespace

// A negative time becomes 0, which polls once without waiting: a connect still in progress then
// fails with ETIMEDOUT.
void sock_set_connect_timeout(int ms) { g_connect_timeout_ms = ms < 0 ? 0 : ms; }
int sock_connect_timeout() { return g_connect_timeout_ms.load(); }

// Returns the socket, -1 when none could be created, or -2 when the local address or port could
// not be bound. With local_port 0 or less nothing is bound and local_address is ignored.
int sock_make_at(const char* local_address, int local_port, bool datagram) {
  const int sock = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    log_perror("Cannot create socket");
    return -1;
  }
  p2p_logl(P2P_LOG_DETAIL, "***** Creating socket ***** %d port %d\n", sock, local_port);
  // Linger is on with zero seconds: close() does not wait for unsent TCP data but discards it and
  // resets the connection.
  linger off{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  if (datagram) {
    const int room = SOCK_DATAGRAM_RECEIVE_ROOM;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);  // capped by the kernel, never refused
  }
  if (local_port > 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(local_port));
    // The range check must come before bind: the 16-bit cast above turns 65536 into 0, which would
    // bind a port of the kernel's choice.
    if (local_port > 65535 || !parseAddress(local_address, &address.sin_addr) ||
        ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      log_perror("Bind error");
      ::close(sock);
      return -2;
    }
  }
  return sock;
}

int sock_make(int local_port, bool datagram) { return sock_make_at(nullptr, local_port, datagram); }

int sock_listen(int port, bool datagram, int backlog) {
  const int sock = sock_make_at(nullptr, port, datagram);
  // Datagram sockets have no listen step; once bound they can receive.
  if (sock < 0 || datagram) return sock;
  if (::listen(sock, backlog) != 0) {
    log_perror("Listen error");
    ::close(sock);
    return -2;
  }
  return sock;
}

int sock_listen1(int sock) { return ::listen(sock, 1); }

// Connects an existing socket and leaves it open on failure, so closing it stays with the caller.
// The direct route takes only a dotted IPv4 host and looks up no names; the proxy route passes
// host on as it is.
int sock_connect_socket(int sock, const char* host, int port, bool datagram, bool proxy_allowed) {
  if (sock < 0) return -1;
  if (!datagram && proxy_allowed && proxy_in_use()) {
    return proxy_connect_socket(proxy_global(), sock, 0, host, port) >= 0 ? 0 : -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || !parseAddress(host, &address.sin_addr)) {
    p2p_logl(P2P_LOG_ERROR, "Could not connect\n");
    return -1;
  }
  p2p_logl(P2P_LOG_DETAIL, "***** Connecting socket ***** %d\n", sock);
  if (connectWithin(sock, address, sock_connect_timeout()) != 0) {
    // Logging may overwrite errno, so the cause is kept across it.
    const int error = errno;
    log_perror("Could not connect");
    errno = error;
    return -1;
  }
  return 0;
}

// Returns the connected socket, -1 when the local socket could not be made or bound, or -2 when
// connecting failed; through a proxy the result is that of proxy_connect. The ttl and keepalive
// settings apply to the direct route only.
int sock_open_ex(int local_port, const char* host, int remote_port, int ttl, bool datagram,
                 bool proxy_allowed, bool keepalive) {
  p2p_logl(P2P_LOG_DETAIL, "Opening connection\n");
  int sock;
  if (!datagram && proxy_allowed && proxy_in_use()) {
    sock = proxy_connect(proxy_global(), local_port, host, remote_port);
  } else {
    sock = sock_make(local_port, datagram);
    if (sock < 0) {
      p2p_logl(P2P_LOG_ERROR, "Could not bind socket\n");
      return -1;
    }
    // Set before connecting, so that the first packets of the connection already carry this TTL.
    if (ttl > 0) ::setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (keepalive && !datagram) {
      int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    p2p_logl(P2P_LOG_DETAIL, "SOURCE PORT %d\n", local_port);
    // The choice of route was made above, so the proxy is ruled out for this call.
    if (sock_connect_socket(sock, host, remote_port, datagram, false) != 0) {
      const int error = errno;  // the caller may tell the user why
      p2p_logl(P2P_LOG_ERROR, "Could not connect to server\n");
      sock_close(sock);
      errno = error;
      return -2;
    }
  }
  if (sock >= 0) p2p_logl(P2P_LOG_DETAIL, "Opened connection\n");
  return sock;
}

int sock_open(int local_port, const char* host, int remote_port, int ttl, bool datagram,
              bool proxy_allowed) {
  return sock_open_ex(local_port, host, remote_port, ttl, datagram, proxy_allowed, false);
}

int sock_connect(int local_port, const char* host, int remote_port, bool datagram, bool keepalive) {
  return sock_open_ex(local_port, host, remote_port, 0, datagram, true, keepalive);
}

// A negative descriptor is ignored, so the result of a failed open may be passed in. The shutdown
// comes first because it ends the connection even where another descriptor still refers to the
// socket.
void sock_close(int sock) {
  if (sock < 0) return;
  // A failure closes its socket before the caller reads errno: the close
  // must not replace the failure's cause (shutdown of a socket that never
  // connected sets ENOTCONN).
  const int cause = errno;
  p2p_logl(P2P_LOG_DETAIL, "***** Closing socket ***** %d\n", sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  errno = cause;
}

// For example, 1500 gives 1 second and 500000 microseconds. A negative time becomes zero, which
// SO_RCVTIMEO and SO_SNDTIMEO take as no time-out.
timeval ms_to_timeval(int ms) {
  if (ms < 0) ms = 0;
  timeval value{};
  value.tv_sec = ms / 1000;
  value.tv_usec = (ms % 1000) * 1000;
  return value;
}

int sock_set_timeout(int sock, int option, int ms) {
  return sock_set_timeout_with(::setsockopt, sock, option, ms);
}
